# bash completion for kestrel-dump                         -*- shell-script -*-

# kestrel-dump takes its options anywhere before '--' and any number of
# databases; --extract (-x) takes a record number, --directory (-d) a folder,
# each in the rest of its word or the whole next word, and --charset a character set.
_kestrel_dump()
{
    local cur prev words cword split
    _init_completion -s || return

    # The record number of --extract=N, -x N or a cluster ending in x: free digits.
    if [[ $prev == --extract || ($prev == -[!-]* && $prev == *x) ]]; then
        return
    fi
    # The folder of --directory=DIR, -d DIR or a cluster ending in d.
    if [[ $prev == --directory || ($prev == -[!-]* && $prev == *d) ]]; then
        _filedir -d
        return
    fi

    if [[ $prev == --charset ]]; then
        COMPREPLY=($(compgen -W 'palm-latin cp1252 shift-jis' -- "$cur"))
        return
    fi

    local i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            _filedir pdb
            return
        fi
    done

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-a -b -c -d -e -f -h -j -w -x -V --binary --charset= --check
                                 --directory= --export --extract= --force --help --json --raw --text
                                 --utf8 --version' -- "$cur"))
        # No blank after --extract=, --directory= or --charset=, so that its value follows; quiet
        # where no completion is running to take the hint.
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi
    _filedir pdb
} &&
    complete -F _kestrel_dump kestrel-dump

# ex: filetype=sh
