# bash completion for vesk: commands, options, and the listener ids found in
# the state directory ($TROV_HOME/veskery, as vesk itself resolves it).

_vesk_ids() {
  local home
  if [[ -n ${TROV_HOME-} ]]; then
    home=$TROV_HOME
  elif [[ ${XDG_DATA_HOME-} == /* ]]; then
    home=$XDG_DATA_HOME/trov
  else
    home=$HOME/.local/share/trov
  fi
  local d
  for d in "$home"/veskery/*/; do
    [[ -d $d ]] || continue
    d=${d%/}
    printf '%s\n' "${d##*/}"
  done
}

_vesk() {
  local cur prev cmd
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local commands="poll send alarm alarms agents spool stop idle busy relay mcp hook help"
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "$commands --help --version" -- "$cur")
    return
  fi
  cmd=${COMP_WORDS[1]}
  local opts=""
  case $cmd in
    poll) opts="--live --psyche --fresh --once --strict-peers --interval-ms --timeout-secs --session-id --format" ;;
    send) opts="--from" ;;
    alarm) opts="--at --in" ;;
    alarms) opts="--json --cancel --message" ;;
    agents) opts="--json" ;;
    spool) opts="--json --count" ;;
    stop) opts="--no-wait --timeout" ;;
    relay) opts="--redis --node --password-file" ;;
    mcp) opts="--id" ;;
    help)
      mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
      return
      ;;
  esac
  case $prev in
    --format)
      mapfile -t COMPREPLY < <(compgen -W "lines jsonl" -- "$cur")
      return
      ;;
    --from | --id)
      mapfile -t COMPREPLY < <(compgen -W "$(_vesk_ids)" -- "$cur")
      return
      ;;
    --interval-ms | --timeout-secs | --session-id | --at | --in | --timeout | --redis | --node)
      return
      ;;
    --password-file)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$opts --help" -- "$cur")
  elif ((COMP_CWORD == 2)) && [[ $cmd == hook ]]; then
    mapfile -t COMPREPLY < <(compgen -W "SessionStart UserPromptSubmit Stop SessionEnd" -- "$cur")
  elif ((COMP_CWORD == 2)) && [[ $cmd != agents && $cmd != relay && $cmd != mcp ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_vesk_ids)" -- "$cur")
  fi
}

complete -F _vesk vesk
