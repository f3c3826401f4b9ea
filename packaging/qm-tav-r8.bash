# bash completion for qm-tav-r8: subcommands, their options, and the values
# of the options that take a fixed set or a file. Works with the
# bash-completion package (its _init_completion and _filedir) and without it.
# tests/cli/completion.sh holds it against the program's own --help.
_qm_tav_r8()
{
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    # The subcommand with its own (agent run, web user add): the first
    # words that are not options, as long as they name a group.
    local sub="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -*) ;;
            *)
                sub="${sub:+$sub }${words[i]}"
                [[ $sub == agent || $sub == web || $sub == "web user" || $sub == journal ]] || break
                ;;
        esac
    done

    case $prev in
        --format)
            if [[ $sub == events ]]; then
                COMPREPLY=($(compgen -W 'text csv jsonl pcap' -- "$cur"))
            elif [[ $sub == audit ]]; then
                COMPREPLY=($(compgen -W 'text csv jsonl' -- "$cur"))
            else
                COMPREPLY=($(compgen -W 'text jsonl' -- "$cur"))
            fi
            return ;;
        --publish)
            COMPREPLY=($(compgen -W 'own all' -- "$cur"))
            return ;;
        --role)
            COMPREPLY=($(compgen -W 'admin viewer' -- "$cur"))
            return ;;
        --journal | --output | --pcap | --config | --password-file | --ca-file | --users | --sessions | --tls-cert | \
            --tls-key)
            if declare -F _filedir >/dev/null; then
                _filedir
            else
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            return ;;
        --ip | --port | --count | --seconds | --since | --until | --peer | --text | --last | --add-permission | \
            --broker | --client-id | --username | --topic | --allow-door-open | --listen | --server-name | \
            --before | --keep-days | --retain-days | --audit-retain-days)
            return ;;
    esac

    local options
    case $sub in
        "") options='open-door listen events audit journal agent bridge web --help --version' ;;
        open-door) options='--ip --port --journal --no-journal --pcap --help' ;;
        listen) options='--port --format --all --count --seconds --journal --no-journal --pcap --help' ;;
        events) options='--journal --since --until --peer --text --all --last --format --output --help' ;;
        audit) options='--journal --since --until --last --format --help' ;;
        journal) options='info prune backup vacuum --help' ;;
        "journal prune") options='--journal --before --keep-days --actions --help' ;;
        "journal "*) options='--journal --help' ;;
        agent) options='run call --help' ;;
        "agent run") options='--add-permission --seconds --journal --help' ;;
        "agent call") options='--help' ;;
        bridge) options='--broker --client-id --username --password-file --ca-file --topic --port --journal
                         --retain-days --audit-retain-days --publish --allow-door-open --agent --config --help' ;;
        web) options='user --listen --port --no-listen --journal --users --sessions --retain-days --audit-retain-days
                      --allow-door-open --tls-cert --tls-key --server-name --allow-plain-http --config --help' ;;
        "web user") options='add passwd role remove list --help' ;;
        "web user add") options='--users --role --help' ;;
        "web user "*) options='--users --help' ;;
        *) options='--help' ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _qm_tav_r8 qm-tav-r8
