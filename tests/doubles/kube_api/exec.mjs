// Exec into a pod: the WebSocket channel protocol ("v4.channel.k8s.io", "v5.channel.k8s.io")
// and a small scripted shell that plays the container's processes.
//
// Channels: 0 stdin, 1 stdout, 2 stderr, 3 error (a Status when the process ends), 4 resize
// (JSON {"Width","Height"}). v5 adds the close signal [255, channel] that half-closes stdin.
//
// The shell knows: echo, printf, ls, cat, pwd, cd, mkdir, touch, rm, exit, true, false, sleep,
// hostname, whoami, id, env, printenv, uname, date, stty size, seq, sh -c, with ; && || |,
// quotes, $VAR / ${VAR} / $? and the redirections > >> 2> 2>&1 >&2. Scripted commands (fixtures or
// the control endpoint) take precedence over the built-ins.

export const EXEC_PROTOCOLS = ['v5.channel.k8s.io', 'v4.channel.k8s.io'];
const SHELLS = new Set(['sh', '/bin/sh', 'bash', '/bin/bash', 'ash', '/bin/ash', '/usr/bin/sh', '/usr/bin/bash']);

class Interrupt extends Error {}
class ExitShell extends Error {
  constructor(code) {
    super('exit');
    this.code = code;
  }
}

// Standard input as the process sees it: raw chunks, or with a terminal, cooked lines that
// are echoed back as they are typed.
class Input {
  constructor(enabled, tty, echo) {
    this.chunks = [];
    this.waiters = [];
    this.ended = !enabled;
    this.tty = tty;
    this.echo = echo;
    this.pending = '';
  }

  push(buf) {
    if (this.ended) return;
    this.chunks.push(buf);
    this.wake();
  }

  end() {
    this.ended = true;
    this.wake();
  }

  wake() {
    const w = this.waiters.splice(0);
    w.forEach((f) => f());
  }

  async next() {
    while (!this.chunks.length && !this.ended) await new Promise((r) => this.waiters.push(r));
    return this.chunks.length ? this.chunks.shift() : null;
  }

  async readLine() {
    if (!this.tty) {
      for (;;) {
        const i = this.pending.indexOf('\n');
        if (i >= 0) {
          const line = this.pending.slice(0, i);
          this.pending = this.pending.slice(i + 1);
          return line;
        }
        const c = await this.next();
        if (c === null) {
          if (!this.pending.length) return null;
          const line = this.pending;
          this.pending = '';
          return line;
        }
        this.pending += c.toString('utf8');
      }
    }
    let line = '';
    for (;;) {
      while (!this.pending.length) {
        const c = await this.next();
        if (c === null) return line.length ? line : null;
        this.pending += c.toString('utf8');
      }
      const ch = this.pending[0];
      this.pending = this.pending.slice(1);
      if (ch === '\r' || ch === '\n') {
        this.echo('\r\n');
        return line;
      } else if (ch === '\x7f' || ch === '\b') {
        if (line.length) {
          line = line.slice(0, -1);
          this.echo('\b \b');
        }
      } else if (ch === '\x03') {
        this.echo('^C\r\n');
        throw new Interrupt();
      } else if (ch === '\x04') {
        if (!line.length) return null;
      } else {
        line += ch;
        this.echo(ch);
      }
    }
  }

  async read() {
    if (this.tty) {
      const line = await this.readLine();
      return line === null ? null : Buffer.from(`${line}\n`);
    }
    if (this.pending.length) {
      const b = Buffer.from(this.pending);
      this.pending = '';
      return b;
    }
    return this.next();
  }
}

// A fixed input, for the right-hand side of a pipe.
class BufferInput {
  constructor(text) {
    this.text = text;
  }

  async readLine() {
    if (!this.text.length) return null;
    const i = this.text.indexOf('\n');
    const line = i >= 0 ? this.text.slice(0, i) : this.text;
    this.text = i >= 0 ? this.text.slice(i + 1) : '';
    return line;
  }

  async read() {
    if (!this.text.length) return null;
    const b = Buffer.from(this.text);
    this.text = '';
    return b;
  }
}

// The container's file system: absolute path -> { dir: true } or { data: string }.
export function defaultFiles(podName) {
  const files = new Map();
  const dirs = [
    '/',
    '/bin',
    '/dev',
    '/etc',
    '/home',
    '/lib',
    '/proc',
    '/root',
    '/run',
    '/sbin',
    '/srv',
    '/sys',
    '/tmp',
    '/usr',
    '/usr/bin',
    '/usr/lib',
    '/usr/local',
    '/usr/share',
    '/var',
    '/var/log',
    '/var/lib',
    '/var/cache',
  ];
  for (const d of dirs) files.set(d, { dir: true });
  files.set('/etc/hostname', { data: `${podName}\n` });
  files.set('/etc/hosts', { data: `127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n` });
  files.set('/etc/os-release', { data: 'NAME="Debian GNU/Linux"\nVERSION_ID="12"\nID=debian\n' });
  files.set('/etc/passwd', { data: 'root:x:0:0:root:/root:/bin/sh\n' });
  for (const b of ['sh', 'ls', 'cat', 'echo', 'sleep', 'env', 'date', 'uname', 'mkdir', 'rm', 'touch']) {
    files.set(`/bin/${b}`, { data: '' });
  }
  return files;
}

function addFile(files, path, entry) {
  const parts = path.split('/').filter(Boolean);
  for (let i = 1; i < parts.length; i++) {
    const d = `/${parts.slice(0, i).join('/')}`;
    if (!files.has(d)) files.set(d, { dir: true });
  }
  files.set(path, entry);
}

export function addFiles(files, map) {
  for (const [path, content] of Object.entries(map || {})) {
    if (path.endsWith('/')) addFile(files, path.replace(/\/+$/, '') || '/', { dir: true });
    else addFile(files, path, { data: String(content) });
  }
}

function resolvePath(cwd, p) {
  const parts = (p.startsWith('/') ? p : `${cwd}/${p}`).split('/');
  const out = [];
  for (const s of parts) {
    if (!s || s === '.') continue;
    if (s === '..') out.pop();
    else out.push(s);
  }
  return `/${out.join('/')}`;
}

function children(files, dir) {
  const prefix = dir === '/' ? '/' : `${dir}/`;
  const names = new Set();
  for (const p of files.keys()) {
    if (p !== dir && p.startsWith(prefix)) names.add(p.slice(prefix.length).split('/')[0]);
  }
  return [...names].sort();
}

// Splits a command line into words and operators. A word is a list of literal texts and
// variable references, expanded only when its command runs (so $? sees the previous status).
function tokenize(text) {
  const tokens = [];
  let word = null;
  const lit = (t) => (word = [...(word ?? []), t]);
  const push = () => {
    if (word !== null) tokens.push({ word });
    word = null;
  };
  // Reads a reference at text[i] === '$'; returns the index of its last character.
  const variable = (i) => {
    const rest = text.slice(i + 1);
    const m = rest.match(/^\{([A-Za-z_][A-Za-z0-9_]*)\}/) || rest.match(/^([A-Za-z_][A-Za-z0-9_]*|\?|\$)/);
    if (!m) {
      lit('$');
      return i;
    }
    word = [...(word ?? []), { v: m[1] }];
    return i + m[0].length;
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "'") {
      const j = text.indexOf("'", i + 1);
      if (j < 0) throw new Error('Syntax error: Unterminated quoted string');
      lit(text.slice(i + 1, j));
      i = j;
    } else if (c === '"') {
      lit('');
      let j = i + 1;
      for (; j < text.length && text[j] !== '"'; j++) {
        if (text[j] === '\\' && ['"', '\\', '$', '`'].includes(text[j + 1])) lit(text[++j]);
        else if (text[j] === '$') j = variable(j);
        else lit(text[j]);
      }
      if (j >= text.length) throw new Error('Syntax error: Unterminated quoted string');
      i = j;
    } else if (c === '\\') {
      if (text[i + 1] === '\n') i++;
      else lit(text[++i] ?? '');
    } else if (c === '$') {
      i = variable(i);
    } else if (c === '#' && word === null) {
      while (i < text.length && text[i] !== '\n') i++;
      i--;
    } else if (c === ' ' || c === '\t') push();
    else if (c === '\n' || c === ';') {
      push();
      tokens.push({ op: ';' });
    } else if (c === '&' && text[i + 1] === '&') {
      push();
      tokens.push({ op: '&&' });
      i++;
    } else if (c === '|' && text[i + 1] === '|') {
      push();
      tokens.push({ op: '||' });
      i++;
    } else if (c === '|') {
      push();
      tokens.push({ op: '|' });
    } else if (c === '>' && text[i + 1] === '&' && text[i + 2] === '2') {
      push();
      tokens.push({ redir: 1, dup: 2 });
      i += 2;
    } else if (c === '>' || (c === '2' && word === null && text[i + 1] === '>')) {
      push();
      let fd = 1;
      if (c === '2') {
        fd = 2;
        i++;
      }
      let append = false;
      if (text[i + 1] === '>') {
        append = true;
        i++;
      }
      if (text[i + 1] === '&' && text[i + 2] === '1') {
        tokens.push({ redir: fd, dup: 1 });
        i += 2;
      } else tokens.push({ redir: fd, append });
    } else lit(c);
  }
  push();
  return tokens;
}

// Lists of pipelines joined by ; && ||; each pipeline a list of commands with redirections.
function parse(tokens) {
  const list = [];
  let pipeline = [];
  let cmd = { argv: [], redirs: [] };
  let joiner = ';';
  const endCmd = () => {
    if (cmd.argv.length || cmd.redirs.length) pipeline.push(cmd);
    cmd = { argv: [], redirs: [] };
  };
  const endPipeline = (op) => {
    endCmd();
    if (pipeline.length) list.push({ joiner, pipeline });
    else if (op !== ';') throw new Error(`Syntax error: "${op}" unexpected`);
    pipeline = [];
    joiner = op;
  };
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    if (t.word !== undefined) cmd.argv.push(t.word);
    else if (t.redir) {
      if (t.dup) cmd.redirs.push({ fd: t.redir, dup: t.dup });
      else {
        const target = tokens[++i];
        if (!target || target.word === undefined) throw new Error('Syntax error: redirection unexpected');
        cmd.redirs.push({ fd: t.redir, path: target.word, append: t.append });
      }
    } else if (t.op === '|') {
      if (!cmd.argv.length) throw new Error('Syntax error: "|" unexpected');
      endCmd();
    } else endPipeline(t.op);
  }
  endPipeline(';');
  return list;
}

export class Shell {
  constructor({ podName, files, env, scripts, size, tty }) {
    this.podName = podName;
    this.files = files;
    this.env = env;
    this.scripts = scripts; // (text) => script or undefined
    this.size = size; // { cols, rows } kept current by resize messages
    this.tty = tty;
    this.cwd = '/';
    this.status = 0;
  }

  // Runs an argument list as the container would exec it. Returns the exit code; an unknown
  // executable gives null (the runtime refuses to start it).
  async exec(argv, io) {
    const script = this.scripts(argv.join(' '));
    if (script) return this.scripted(script, io);
    if (SHELLS.has(argv[0])) {
      if (argv[1] === '-c') {
        const text = argv[2] ?? '';
        const s = this.scripts(text);
        if (s) return this.scripted(s, io);
        return this.runScript(text, io);
      }
      return this.interactive(io);
    }
    if (!builtin(argv[0])) return null;
    return builtin(argv[0])(argv.slice(1), io, this);
  }

  async scripted(s, io) {
    if (s.delayMs) await new Promise((r) => setTimeout(r, s.delayMs));
    if (s.stdout) io.out(s.stdout);
    if (s.flood) await flood(s.flood, io);
    if (s.stderr) io.err(s.stderr);
    if (s.echoStdin) {
      for (let c; (c = await io.input.read()) !== null;) io.out(c);
    }
    return s.exitCode ?? 0;
  }

  async interactive(io) {
    for (;;) {
      if (this.tty) io.out('# ');
      let line;
      try {
        line = await io.input.readLine();
      } catch (e) {
        if (e instanceof Interrupt) {
          this.status = 130;
          continue;
        }
        throw e;
      }
      if (line === null) return this.status;
      try {
        await this.runScript(line, io, true);
      } catch (e) {
        if (e instanceof ExitShell) return e.code;
        throw e;
      }
    }
  }

  async runScript(text, io, nested = false) {
    let list;
    try {
      list = parse(tokenize(text));
    } catch (e) {
      io.err(`sh: 1: ${e.message}\n`);
      this.status = 2;
      return 2;
    }
    try {
      for (const { joiner, pipeline } of list) {
        if (joiner === '&&' && this.status !== 0) continue;
        if (joiner === '||' && this.status === 0) continue;
        this.status = await this.pipeline(pipeline, io);
      }
    } catch (e) {
      if (e instanceof ExitShell && !nested) return e.code;
      if (e instanceof Interrupt) return (this.status = 130);
      throw e;
    }
    return this.status;
  }

  async pipeline(cmds, io) {
    let input = io.input;
    let code = 0;
    for (let i = 0; i < cmds.length; i++) {
      const last = i === cmds.length - 1;
      let captured = '';
      const stage = last ? io : { ...io, out: (d) => (captured += d.toString()) };
      code = await this.simple(cmds[i], { ...stage, input });
      input = new BufferInput(captured);
    }
    return code;
  }

  expand(word) {
    return word
      .map((p) =>
        typeof p === 'string' ? p : p.v === '?' ? String(this.status) : p.v === '$' ? '1' : (this.env[p.v] ?? ''),
      )
      .join('');
  }

  async simple(parsed, io) {
    const cmd = {
      argv: parsed.argv.map((w) => this.expand(w)),
      redirs: parsed.redirs.map((r) => ({ ...r, path: r.path && this.expand(r.path) })),
    };
    let out = io.out;
    let err = io.err;
    for (const r of cmd.redirs) {
      if (r.dup) {
        if (r.fd === 2 && r.dup === 1) err = out;
        if (r.fd === 1 && r.dup === 2) out = err;
        continue;
      }
      let sink;
      if (r.path === '/dev/null') sink = () => {};
      else {
        const path = resolvePath(this.cwd, r.path);
        const parent = path.slice(0, path.lastIndexOf('/')) || '/';
        if (!this.files.get(parent)?.dir || this.files.get(path)?.dir) {
          io.err(
            `sh: 1: cannot create ${r.path}: ${this.files.get(path)?.dir ? 'Is a directory' : 'Directory nonexistent'}\n`,
          );
          return 2;
        }
        const entry = { data: r.append ? (this.files.get(path)?.data ?? '') : '' };
        this.files.set(path, entry);
        sink = (d) => (entry.data += d.toString());
      }
      if (r.fd === 1) out = sink;
      else err = sink;
    }
    if (!cmd.argv.length) return 0;
    const sub = { ...io, out, err };
    const script = this.scripts(cmd.argv.join(' '));
    if (script) return this.scripted(script, sub);
    const name = cmd.argv[0];
    if (SHELLS.has(name)) {
      if (cmd.argv[1] === '-c') return this.runScript(cmd.argv[2] ?? '', sub);
      return this.interactive(sub);
    }
    if (!builtin(name)) {
      err(`sh: 1: ${name}: not found\n`);
      return 127;
    }
    return builtin(name)(cmd.argv.slice(1), sub, this);
  }
}

function builtin(name) {
  const base = name.split('/').pop();
  return Object.hasOwn(BUILTINS, base) ? BUILTINS[base] : undefined;
}

function printf(format, args) {
  let out = '';
  let ai = 0;
  const esc = (s) => s.replace(/\\n/g, '\n').replace(/\\t/g, '\t').replace(/\\\\/g, '\\');
  do {
    out += esc(format).replace(/%([sd%])/g, (m, t) => {
      if (t === '%') return '%';
      const v = args[ai++] ?? '';
      return t === 'd' ? String(parseInt(v, 10) || 0) : v;
    });
  } while (ai < args.length && /%[sd]/.test(format));
  return out;
}

function lsLong(name, entry) {
  const dir = !!entry?.dir;
  const size = dir ? 4096 : Buffer.byteLength(entry?.data ?? '');
  return `${dir ? 'drwxr-xr-x' : '-rw-r--r--'} ${dir ? 2 : 1} root root ${String(size).padStart(5)} Jan  1 00:00 ${name}`;
}

const BUILTINS = {
  echo: async (args, io) => {
    let newline = true;
    if (args[0] === '-n') {
      newline = false;
      args = args.slice(1);
    }
    io.out(args.join(' ') + (newline ? '\n' : ''));
    return 0;
  },
  printf: async (args, io) => {
    if (!args.length) {
      io.err('printf: usage: printf format [arguments]\n');
      return 2;
    }
    io.out(printf(args[0], args.slice(1)));
    return 0;
  },
  true: async () => 0,
  false: async () => 1,
  exit: async (args, io, sh) => {
    throw new ExitShell(args.length ? Number(args[0]) & 255 : sh.status);
  },
  pwd: async (args, io, sh) => {
    io.out(`${sh.cwd}\n`);
    return 0;
  },
  cd: async (args, io, sh) => {
    const target = resolvePath(sh.cwd, args[0] ?? sh.env.HOME ?? '/');
    if (!sh.files.get(target)?.dir) {
      io.err(`sh: 1: cd: can't cd to ${args[0]}\n`);
      return 2;
    }
    sh.cwd = target;
    return 0;
  },
  ls: async (args, io, sh) => {
    const flags = args.filter((a) => a.startsWith('-') && a.length > 1).join('');
    const paths = args.filter((a) => !a.startsWith('-') || a === '-');
    const all = flags.includes('a');
    const long = flags.includes('l');
    const onePerLine = long || flags.includes('1') || !sh.tty;
    let code = 0;
    const blocks = [];
    const targets = paths.length ? paths : ['.'];
    const fileNames = [];
    for (const p of targets) {
      const abs = resolvePath(sh.cwd, p);
      const entry = sh.files.get(abs);
      if (!entry) {
        io.err(`ls: cannot access '${p}': No such file or directory\n`);
        code = 2;
      } else if (!entry.dir) fileNames.push(long ? lsLong(p, entry) : p);
      else {
        let names = children(sh.files, abs);
        if (all) names = ['.', '..', ...names];
        else names = names.filter((n) => !n.startsWith('.'));
        const lines = long
          ? names.map((n) =>
              lsLong(n, n === '.' || n === '..' ? { dir: true } : sh.files.get(resolvePath(abs, n))),
            )
          : names;
        blocks.push({ title: p, lines });
      }
    }
    const join = (lines) => (onePerLine ? lines.join('\n') : lines.join('  '));
    const sections = [];
    if (fileNames.length) sections.push(join(fileNames));
    for (const b of blocks) {
      const head = targets.length > 1 ? `${b.title}:\n` : '';
      const total = long ? `total ${b.lines.length * 4}\n` : '';
      sections.push(head + total + join(b.lines));
    }
    const text = sections.join('\n\n').replace(/\n+$/, '');
    if (text.length) io.out(`${text}\n`);
    return code;
  },
  cat: async (args, io, sh) => {
    const paths = args.filter((a) => a !== '-u');
    if (!paths.length) paths.push('-');
    let code = 0;
    for (const p of paths) {
      if (p === '-') {
        for (let c; (c = await io.input.read()) !== null;) io.out(c);
        continue;
      }
      const entry = sh.files.get(resolvePath(sh.cwd, p));
      if (!entry) {
        io.err(`cat: ${p}: No such file or directory\n`);
        code = 1;
      } else if (entry.dir) {
        io.err(`cat: ${p}: Is a directory\n`);
        code = 1;
      } else io.out(entry.data);
    }
    return code;
  },
  mkdir: async (args, io, sh) => {
    const parents = args.includes('-p');
    let code = 0;
    for (const p of args.filter((a) => !a.startsWith('-'))) {
      const abs = resolvePath(sh.cwd, p);
      const parent = abs.slice(0, abs.lastIndexOf('/')) || '/';
      if (sh.files.has(abs)) {
        if (!parents) {
          io.err(`mkdir: cannot create directory '${p}': File exists\n`);
          code = 1;
        }
      } else if (!parents && !sh.files.get(parent)?.dir) {
        io.err(`mkdir: cannot create directory '${p}': No such file or directory\n`);
        code = 1;
      } else addFile(sh.files, abs, { dir: true });
    }
    return code;
  },
  touch: async (args, io, sh) => {
    for (const p of args) {
      const abs = resolvePath(sh.cwd, p);
      if (!sh.files.has(abs)) addFile(sh.files, abs, { data: '' });
    }
    return 0;
  },
  rm: async (args, io, sh) => {
    const recursive = args.some((a) => /^-[a-zA-Z]*r/.test(a));
    const force = args.some((a) => /^-[a-zA-Z]*f/.test(a));
    let code = 0;
    for (const p of args.filter((a) => !a.startsWith('-'))) {
      const abs = resolvePath(sh.cwd, p);
      const entry = sh.files.get(abs);
      if (!entry) {
        if (!force) {
          io.err(`rm: cannot remove '${p}': No such file or directory\n`);
          code = 1;
        }
      } else if (entry.dir && !recursive) {
        io.err(`rm: cannot remove '${p}': Is a directory\n`);
        code = 1;
      } else for (const k of [...sh.files.keys()]) if (k === abs || k.startsWith(`${abs}/`)) sh.files.delete(k);
    }
    return code;
  },
  sleep: async (args) => {
    const secs = Number(args[0] ?? 0);
    if (Number.isFinite(secs) && secs > 0) await new Promise((r) => setTimeout(r, secs * 1000));
    return 0;
  },
  hostname: async (args, io, sh) => {
    io.out(`${sh.podName}\n`);
    return 0;
  },
  whoami: async (args, io) => {
    io.out('root\n');
    return 0;
  },
  id: async (args, io) => {
    io.out('uid=0(root) gid=0(root) groups=0(root)\n');
    return 0;
  },
  env: async (args, io, sh) => {
    io.out(
      Object.entries(sh.env)
        .map(([k, v]) => `${k}=${v}\n`)
        .join(''),
    );
    return 0;
  },
  printenv: async (args, io, sh) => {
    if (!args.length) return BUILTINS.env(args, io, sh);
    let code = 0;
    for (const a of args) {
      if (a in sh.env) io.out(`${sh.env[a]}\n`);
      else code = 1;
    }
    return code;
  },
  uname: async (args, io, sh) => {
    io.out(args.includes('-a') ? `Linux ${sh.podName} 6.1.0-18-amd64 #1 SMP x86_64 GNU/Linux\n` : 'Linux\n');
    return 0;
  },
  date: async (args, io) => {
    io.out(`${new Date().toUTCString().replace('GMT', 'UTC')}\n`);
    return 0;
  },
  stty: async (args, io, sh) => {
    if (args[0] === 'size') {
      if (!sh.tty) {
        io.err("stty: 'standard input': Inappropriate ioctl for device\n");
        return 1;
      }
      io.out(`${sh.size.rows} ${sh.size.cols}\n`);
    }
    return 0;
  },
  seq: async (args, io) => {
    const n = args.map(Number);
    const [first, last] = n.length >= 2 ? [n[0], n[n.length - 1]] : [1, n[0]];
    const step = n.length === 3 ? n[1] : 1;
    if (![first, last, step].every(Number.isFinite) || step === 0) {
      io.err(`seq: invalid argument\n`);
      return 1;
    }
    const lines = [];
    for (let i = first; step > 0 ? i <= last : i >= last; i += step) lines.push(i);
    if (lines.length) io.out(`${lines.join('\n')}\n`);
    return 0;
  },
};

function statusFor(argv, code) {
  if (code === 0) return { metadata: {}, status: 'Success' };
  return {
    metadata: {},
    status: 'Failure',
    message: `command terminated with non-zero exit code: error executing command [${argv.join(' ')}], exit code ${code}`,
    reason: 'NonZeroExitCode',
    details: { causes: [{ reason: 'ExitCode', message: String(code) }] },
  };
}

function notFoundStatus(argv) {
  const message =
    'error executing command in container: failed to exec in container: failed to start exec: ' +
    `OCI runtime exec failed: exec failed: unable to start container process: exec: "${argv[0]}": ` +
    'executable file not found in $PATH: unknown';
  return {
    metadata: {},
    status: 'Failure',
    message: `Internal error occurred: ${message}`,
    reason: 'InternalError',
    details: { causes: [{ message }] },
    code: 500,
  };
}

// Writes `count` numbered lines ("flood line <i>", padded with dots to `width`) to stdout, a
// thousand at a time, going on only while the connection takes them (its unsent bytes stay
// under 256 KiB). The lines written so far are kept in the session as floodSent.
async function flood({ count, width = 0 }, io) {
  const text = (i) => {
    const t = `flood line ${i}`;
    return width > t.length ? `${t} ${'.'.repeat(width - t.length - 1)}` : t;
  };
  let sent = 0;
  while (sent < count) {
    while (io.buffered() > 256 * 1024) {
      if (io.closed()) return;
      await new Promise((r) => setTimeout(r, 2));
    }
    const n = Math.min(1000, count - sent);
    let batch = '';
    for (let i = 0; i < n; i++) batch += `${text(sent + i)}\n`;
    io.out(batch);
    sent += n;
    io.session.floodSent = sent;
  }
}

// Serves one exec over an accepted WebSocket. `session` is the record kept for the control
// endpoint; it gets the resizes, the bytes of stdin and the exit code.
export function serveExec(ws, { protocol, argv, stdin, stdout, stderr, tty, shell, session }) {
  const v5 = protocol === 'v5.channel.k8s.io';
  let open = true;
  const send = (ch, data) => {
    if (!open || ws.readyState !== ws.OPEN) return;
    const body = Buffer.isBuffer(data) ? data : Buffer.from(String(data));
    for (let i = 0; i < body.length; i += 32768)
      ws.send(Buffer.concat([Buffer.from([ch]), body.subarray(i, i + 32768)]));
  };
  const crlf = (d) => (tty ? Buffer.from(d.toString().replace(/\r?\n/g, '\r\n')) : d);
  const out = (d) => {
    if (stdout) send(1, crlf(Buffer.isBuffer(d) ? d : Buffer.from(String(d))));
  };
  const err = (d) => {
    if (tty) out(d);
    else if (stderr) send(2, d);
  };
  const input = new Input(stdin, tty, (text) => out(text));
  ws.on('message', (data) => {
    const buf = Buffer.isBuffer(data) ? data : Buffer.concat(data);
    if (!buf.length) return;
    const ch = buf[0];
    if (v5 && ch === 255) {
      if (buf[1] === 0) {
        session.stdinClosed = true;
        input.end();
      }
      return;
    }
    if (ch === 0) {
      session.stdinBytes += buf.length - 1;
      input.push(buf.subarray(1));
    } else if (ch === 4) {
      try {
        const size = JSON.parse(buf.subarray(1).toString());
        shell.size.cols = size.Width;
        shell.size.rows = size.Height;
        session.resizes.push({ width: size.Width, height: size.Height });
      } catch {
        // A resize that does not parse is ignored, as the kubelet does.
      }
    }
  });
  ws.on('close', () => {
    open = false;
    session.connectionClosed = true;
    session.closedByClient = session.exitCode === undefined;
    input.end();
  });
  ws.on('error', () => {});
  (async () => {
    let code;
    try {
      const buffered = () => ws.bufferedAmount;
      const closed = () => !open || ws.readyState !== ws.OPEN;
      code = await shell.exec(argv, { out, err, input, buffered, closed, session });
    } catch (e) {
      if (e instanceof ExitShell) code = e.code;
      else if (e instanceof Interrupt) code = 130;
      else throw e;
    }
    session.exitCode = code;
    send(3, JSON.stringify(code === null ? notFoundStatus(argv) : statusFor(argv, code)));
    if (open) ws.close(1000);
  })().catch(() => {
    if (open) ws.close(1011);
  });
}
