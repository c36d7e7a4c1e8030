# bash completion for kestrel-make                         -*- shell-script -*-

# The sub-command comes first; then its own options anywhere before '--', and
# texts, files or directories. --name (-n) and --output (-o) take an argument,
# in the rest of their word or the whole next word.
_kestrel_make()
{
    local cur prev words cword split
    _init_completion -s || return

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W 'book memos -h -V --help --version' -- "$cur"))
        return
    fi
    local command=${words[1]}

    case $prev in
        -n | --name) return ;;
        -o | --output)
            _filedir
            return
            ;;
    esac
    $split && return

    local i
    for ((i = 2; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            _filedir
            return
        fi
    done

    if [[ $cur == -* ]]; then
        local options='-n -o -h -V --name= --output= --keep-characters --help --version'
        case $command in
            book) options+=' --paragraphs --plain' ;;
            memos) options+=' --pmem --split --keep-empty' ;;
        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi
    _filedir
} &&
    complete -F _kestrel_make kestrel-make

# ex: filetype=sh
