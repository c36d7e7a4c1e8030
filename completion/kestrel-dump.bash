# bash completion for kestrel-dump                         -*- shell-script -*-

# kestrel-dump takes its options anywhere before '--' and any number of
# databases; --extract (-x) alone takes an argument, a record number, in the
# rest of its word or the whole next word.
_kestrel_dump()
{
    local cur prev words cword split
    _init_completion -s || return

    # The record number of --extract=N, -x N or a cluster ending in x: free digits.
    if [[ $prev == --extract || ($prev == -[!-]* && $prev == *x) ]]; then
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
        COMPREPLY=($(compgen -W '-a -b -c -h -j -w -x -V --binary --check --extract= --help
                                 --json --raw --text --version' -- "$cur"))
        # No blank after --extract=, so that its number follows; quiet where no
        # completion is running to take the hint.
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi
    _filedir pdb
} &&
    complete -F _kestrel_dump kestrel-dump

# ex: filetype=sh
