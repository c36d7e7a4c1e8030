# bash completion for kestrel                              -*- shell-script -*-

# kestrel scans options only up to the first word without a leading '-' (a
# lone '-' is a file, and any word starting with '--' ends the options); an
# option letter that takes an argument uses the rest of its word or else the
# whole next word. The first file is the input, the second the output.
_kestrel()
{
    local cur prev words cword
    _init_completion || return

    local i=1 files=0 scanning=1 word rest letter
    while ((i < cword)); do
        word=${words[i]}
        if ((scanning)) && [[ $word == -?* ]]; then
            if [[ $word == --* ]]; then
                scanning=0
            else
                rest=${word#-}
                while [[ -n $rest ]]; do
                    letter=${rest:0:1}
                    rest=${rest:1}
                    if [[ $letter == [cnt] ]]; then
                        if [[ -z $rest ]]; then
                            ((i++))
                            # The word being completed is this option's argument:
                            # a creator, name or type, free text.
                            ((i == cword)) && return
                        fi
                        break
                    fi
                done
            fi
        else
            scanning=0
            ((files++))
        fi
        ((i++))
    done

    if ((scanning)) && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-a -b -c -n -r -t -u -w' -- "$cur"))
    elif ((files == 0)); then
        _filedir
    elif ((files == 1)); then
        _filedir pdb
    fi
} &&
    complete -F _kestrel kestrel

# ex: filetype=sh
