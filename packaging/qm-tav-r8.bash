# bash completion for qm-tav-r8: subcommands, their options, and the values
# of the options that take a fixed set.
_qm_tav_r8()
{
    local cur prev words cword
    _init_completion || return

    local sub="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -*) ;;
            *) sub=${words[i]}; break ;;
        esac
    done

    case $prev in
        --format)
            if [[ $sub == events ]]; then
                COMPREPLY=($(compgen -W 'text csv jsonl' -- "$cur"))
            else
                COMPREPLY=($(compgen -W 'text jsonl' -- "$cur"))
            fi
            return ;;
        --journal)
            _filedir sqlite
            return ;;
        --ip | --port | --count | --seconds | --since | --until | --peer | --last)
            return ;;
    esac

    local options
    case $sub in
        "") COMPREPLY=($(compgen -W 'open-door listen events agent --help' -- "$cur")); return ;;
        open-door) options='--ip --port --help' ;;
        listen) options='--port --format --all --count --seconds --journal --no-journal --help' ;;
        events) options='--journal --since --until --peer --all --last --format --help' ;;
        *) options='--help' ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _qm_tav_r8 qm-tav-r8
