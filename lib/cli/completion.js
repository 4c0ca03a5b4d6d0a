'use strict';
// `kestrin completion bash|zsh|fish`: the shell's completion script, made
// from the command table (args.js) and the help's words, so that a command
// or an option added there is completed without more ado. Serials come from
// `kestrin list --json` when the completion runs.

const { parseCommand, TABLE, GLOBAL_TABLE } = require('./args.js');
const { EXIT, usageError } = require('./failures.js');

const SERIALS = 'kestrin list --json 2>/dev/null | sed -n \'s/.*"serial":"\\([^"]*\\)".*/\\1/p\'';
const commands = () => Object.keys(TABLE);
const globals = () => Object.keys(GLOBAL_TABLE).map((name) => `--${name}`);
const optionsOf = (command) => Object.keys(TABLE[command].options ?? {}).map((name) => `--${name}`);
const fileOptions = () => [...new Set(Object.values(TABLE).flatMap((c) => Object.entries(c.options ?? {})
  .filter(([, kind]) => kind === 'file').map(([name]) => `--${name}`)))];
const valueOptions = () => [...new Set(Object.values(TABLE).flatMap((c) => Object.entries(c.options ?? {})
  .filter(([, kind]) => kind !== null && kind !== 'file').map(([name]) => `--${name}`)))];
const operands = (command) => TABLE[command].operands ?? [];
const words = (command) => operands(command).filter(Array.isArray).flat();
const has = (command, kind) => operands(command).includes(kind);

// The first line of a command's description in the help.
function summary(command) {
  const { COMMANDS } = require('./help.js');
  const lines = (COMMANDS[command] ?? '').split('\n');
  const from = lines.findIndex((l) => /^ {2}\S/.test(l));
  if (from === -1) return '';
  const text = lines.slice(from).map((l) => l.trim()).join(' ');
  return text.replace(/^(.*?)[.:](\s.*)?$/, '$1');
}

function bash() {
  const cases = commands().map((command) => {
    const parts = [];
    if (words(command).length > 0) parts.push(`words="$words ${words(command).join(' ')}"`);
    if (has(command, 'command')) parts.push(`words="$words ${commands().join(' ')}"`);
    if (has(command, 'serial')) parts.push(`words="$words $(${SERIALS})"`);
    if (has(command, 'file')) parts.push('files=1');
    return `    ${command}) opts="${optionsOf(command).join(' ')}"; ${parts.join('; ') || ':'} ;;`;
  });
  return `# bash completion for kestrin (made by \`kestrin completion bash\`)
_kestrin() {
  local cur="\${COMP_WORDS[COMP_CWORD]}" prev="\${COMP_WORDS[COMP_CWORD-1]}"
  local cmd="" i opts="" words="" files=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "\${COMP_WORDS[i]}" in -*) ;; *) cmd="\${COMP_WORDS[i]}"; break ;; esac
  done
  case "$prev" in
    ${fileOptions().join('|')}) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    ${valueOptions().join('|')}) COMPREPLY=(); return ;;
  esac
  if [[ -z "$cmd" ]]; then
    COMPREPLY=($(compgen -W "${commands().join(' ')} ${globals().join(' ')}" -- "$cur"))
    return
  fi
  case "$cmd" in
${cases.join('\n')}
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$opts ${globals().join(' ')}" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
    if [[ $files == 1 ]]; then COMPREPLY+=($(compgen -f -- "$cur")); fi
  fi
}
complete -F _kestrin kestrin
`;
}

function zsh() {
  const cases = commands().map((command) => {
    const parts = [`compadd -- ${optionsOf(command).join(' ')}`];
    if (words(command).length > 0) parts.push(`compadd -- ${words(command).join(' ')}`);
    if (has(command, 'command')) parts.push(`compadd -- ${commands().join(' ')}`);
    if (has(command, 'serial')) parts.push(`compadd -- \${(f)"$(${SERIALS})"}`);
    if (has(command, 'file')) parts.push('_files');
    return `    ${command}) ${parts.join('; ')} ;;`;
  });
  return `#compdef kestrin
# zsh completion for kestrin (made by \`kestrin completion zsh\`)
_kestrin() {
  local cmd="" i
  for ((i = 2; i < CURRENT; i++)); do
    [[ "\${words[i]}" == -* ]] || { cmd="\${words[i]}"; break; }
  done
  case "\${words[CURRENT-1]}" in
    ${fileOptions().join('|')}) _files; return ;;
    ${valueOptions().join('|')}) return ;;
  esac
  if [[ -z "$cmd" ]]; then
    compadd -- ${commands().join(' ')} ${globals().join(' ')}
    return
  fi
  compadd -- ${globals().join(' ')}
  case "$cmd" in
${cases.join('\n')}
  esac
}
if [[ "\${zsh_eval_context[-1]}" == loadautofunc ]]; then _kestrin "$@"; else compdef _kestrin kestrin; fi
`;
}

function fish() {
  const quote = (text) => `'${text.replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;
  const lines = ['# fish completion for kestrin (made by `kestrin completion fish`)', 'complete -c kestrin -f'];
  for (const name of Object.keys(GLOBAL_TABLE)) lines.push(`complete -c kestrin -l ${name}`);
  for (const command of commands()) {
    lines.push(`complete -c kestrin -n __fish_use_subcommand -a ${command} -d ${quote(summary(command))}`);
    const when = `-n '__fish_seen_subcommand_from ${command}'`;
    for (const [name, kind] of Object.entries(TABLE[command].options ?? {})) {
      lines.push(`complete -c kestrin ${when} -l ${name}${kind === null ? '' : kind === 'file' ? ' -r -F' : ' -x'}`);
    }
    if (words(command).length > 0) lines.push(`complete -c kestrin ${when} -a ${quote(words(command).join(' '))}`);
    if (has(command, 'command')) lines.push(`complete -c kestrin ${when} -a ${quote(commands().join(' '))}`);
    if (has(command, 'serial')) lines.push(`complete -c kestrin ${when} -a ${quote(`(${SERIALS})`)}`);
    if (has(command, 'file')) lines.push(`complete -c kestrin ${when} -F`);
  }
  return `${lines.join('\n')}\n`;
}

const SHELLS = { bash, zsh, fish };

function run(ctx, args) {
  const parsed = parseCommand(ctx, args, { min: 1, max: 1, names: 'bash, zsh or fish' });
  if (parsed === null) return EXIT.ok;
  const [shell] = parsed.positionals;
  if (!Object.hasOwn(SHELLS, shell)) throw usageError(`completion is for bash, zsh or fish, not ${JSON.stringify(shell)}`);
  ctx.stdout.write(SHELLS[shell]());
  return EXIT.ok;
}

module.exports = { run, SHELLS };
