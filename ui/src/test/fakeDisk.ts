// A stand-in for the file side of the native shell over fakeShell, for page tests of the loader
// and tool installers: an in-memory tree behind the file-system and path plug-ins, and the native
// commands that read or change it (sha256_file, download_to_cache from a table of served
// addresses, inspect_corvane_loader_zip and unzip_handler on archives made by `archive`).

import { fake } from './fakeShell';

export const CACHE = '/cache';
export const DOWNLOADS = `${CACHE}/downloads`;

const ROUND = Array.from({ length: 64 }, (_, i) => {
  // The first 32 bits of the fractional parts of the cube roots of the first 64 primes.
  const primes: number[] = [];
  for (let n = 2; primes.length < 64; n++) if (primes.every((p) => n % p !== 0)) primes.push(n);
  return Math.floor((Math.cbrt(primes[i]) % 1) * 2 ** 32) >>> 0;
});
const INITIAL = [2, 3, 5, 7, 11, 13, 17, 19].map((p) => Math.floor((Math.sqrt(p) % 1) * 2 ** 32) >>> 0);

/** The SHA-256 of the text's UTF-8 bytes in lower-case hexadecimal, as sha256_file answers. */
export function sha256(text: string): string {
  const bytes = new TextEncoder().encode(text);
  const length = Math.ceil((bytes.length + 9) / 64) * 64;
  const padded = new Uint8Array(length);
  padded.set(bytes);
  padded[bytes.length] = 0x80;
  const view = new DataView(padded.buffer);
  view.setUint32(length - 8, Math.floor((bytes.length * 8) / 2 ** 32));
  view.setUint32(length - 4, (bytes.length * 8) >>> 0);
  const hash = [...INITIAL];
  const w = new Array<number>(64);
  const rotate = (x: number, n: number) => (x >>> n) | (x << (32 - n));
  for (let block = 0; block < length; block += 64) {
    for (let i = 0; i < 16; i++) w[i] = view.getUint32(block + i * 4);
    for (let i = 16; i < 64; i++) {
      const s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >>> 3);
      const s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) >>> 0;
    }
    let [a, b, c, d, e, f, g, h] = hash;
    for (let i = 0; i < 64; i++) {
      const t1 = (h + (rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25)) + ((e & f) ^ (~e & g)) + ROUND[i] + w[i]) >>> 0;
      const t2 = ((rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
      [h, g, f, e, d, c, b, a] = [g, f, e, (d + t1) >>> 0, c, b, a, (t1 + t2) >>> 0];
    }
    [a, b, c, d, e, f, g, h].forEach((value, i) => (hash[i] = (hash[i] + value) >>> 0));
  }
  return hash.map((value) => value.toString(16).padStart(8, '0')).join('');
}

const ARCHIVE_MARK = 'ARCHIVE:';

/** An archive of these files, as the fake download and unpack commands read it. */
export function archive(files: Record<string, string>): string {
  return ARCHIVE_MARK + JSON.stringify(files);
}

function readArchive(content: string): Record<string, string> {
  if (!content.startsWith(ARCHIVE_MARK)) throw 'invalid Zip archive';
  return JSON.parse(content.slice(ARCHIVE_MARK.length));
}

function parentOf(path: string): string {
  const at = path.lastIndexOf('/');
  return at <= 0 ? '/' : path.slice(0, at);
}

function normalize(path: string): string {
  return path.replace(/\/+/g, '/').replace(/(.)\/$/, '$1');
}

export class FakeDisk {
  files = new Map<string, string>();
  folders = new Set<string>(['/']);
  /** What the fake release site serves, by address. */
  served = new Map<string, string>();
  downloads = 0;
  /** Every path unzip_handler wrote, in order. */
  unpacked: string[] = [];

  constructor() {
    fake.on('plugin:path|resolve_directory', () => CACHE);
    fake.on('plugin:path|join', (args) => normalize((args.paths as string[]).join('/')));
    fake.on('plugin:path|dirname', (args) => parentOf(args.path as string));
    fake.on('plugin:fs|exists', (args) => this.exists(args.path as string));
    fake.on('plugin:fs|read_text_file', (args) => this.read(args.path as string));
    fake.on('plugin:fs|write_text_file', (args) => {
      const path = args.path as string;
      // As the native rules have it: in the downloads folder the page writes its own cache file only.
      if (path.startsWith(`${DOWNLOADS}/`) && path !== `${DOWNLOADS}/loader-manifest.json`) throw `forbidden path: ${path}`;
      if (!this.folders.has(parentOf(path))) throw `No such file or directory (os error 2): ${path}`;
      this.files.set(path, args.contents as string);
      return null;
    });
    fake.on('plugin:fs|mkdir', (args) => {
      const path = normalize(args.path as string);
      if (!args.recursive && !this.folders.has(parentOf(path))) throw `No such file or directory (os error 2): ${path}`;
      this.makeFolders(path);
      return null;
    });
    fake.on('plugin:fs|read_dir', (args) => this.list(args.path as string));
    fake.on('plugin:fs|remove', (args) => {
      this.remove(args.path as string, args.recursive === true);
      return null;
    });
    fake.on('plugin:fs|rename', (args) => {
      // Renames reach nothing in the downloads folder.
      for (const path of [args.oldPath as string, args.newPath as string]) {
        if (path.startsWith(`${DOWNLOADS}/`)) throw `forbidden path: ${path}`;
      }
      this.rename(args.oldPath as string, args.newPath as string, args.replace !== false);
      return null;
    });
    fake.on('sha256_file', (args) => sha256(this.read(args.path as string)));
    fake.on('download_to_cache', (args) => this.download(args.url as string, (args.sha256 as string | null) ?? null));
    fake.on('inspect_corvane_loader_zip', (args) => this.inspect(args.source as string));
    fake.on('unzip_handler', (args) => {
      const files = readArchive(this.read(args.source as string));
      for (const [relative, content] of Object.entries(files)) {
        const target = `${args.destination}/${relative}`;
        this.write(target, content);
        this.unpacked.push(target);
      }
      return null;
    });
  }

  makeFolders(path: string): void {
    for (let folder = normalize(path); !this.folders.has(folder); folder = parentOf(folder)) this.folders.add(folder);
  }

  write(path: string, content: string): void {
    this.makeFolders(parentOf(path));
    this.files.set(path, content);
  }

  exists(path: string): boolean {
    const normal = normalize(path);
    return this.files.has(normal) || this.folders.has(normal);
  }

  read(path: string): string {
    const content = this.files.get(normalize(path));
    if (content === undefined) throw `No such file or directory (os error 2): ${path}`;
    return content;
  }

  list(path: string) {
    const folder = normalize(path);
    if (!this.folders.has(folder)) throw `No such file or directory (os error 2): ${path}`;
    const prefix = folder === '/' ? '/' : `${folder}/`;
    const names = new Map<string, boolean>();
    for (const file of this.files.keys()) {
      if (file.startsWith(prefix) && !file.slice(prefix.length).includes('/')) names.set(file.slice(prefix.length), false);
    }
    for (const sub of this.folders) {
      if (sub !== folder && sub.startsWith(prefix) && !sub.slice(prefix.length).includes('/')) names.set(sub.slice(prefix.length), true);
    }
    return [...names].sort().map(([name, isDirectory]) => ({ name, isDirectory, isFile: !isDirectory, isSymlink: false }));
  }

  remove(path: string, recursive: boolean): void {
    const target = normalize(path);
    if (this.files.delete(target)) return;
    if (!this.folders.has(target)) throw `No such file or directory (os error 2): ${path}`;
    const inside = (other: string) => other.startsWith(`${target}/`);
    if (!recursive && ([...this.files.keys()].some(inside) || [...this.folders].some(inside))) {
      throw `Directory not empty (os error 39): ${path}`;
    }
    for (const file of [...this.files.keys()]) if (inside(file)) this.files.delete(file);
    for (const folder of [...this.folders]) if (inside(folder)) this.folders.delete(folder);
    this.folders.delete(target);
  }

  /**
   * Moves a file or a folder with everything in it, replacing a file at the new place as rename(2)
   * does; without `replace` anything at the new place makes it fail as the shell's rename does.
   */
  rename(from: string, to: string, replace = true): void {
    const source = normalize(from);
    const target = normalize(to);
    if (!replace && this.exists(target)) throw `Could not rename ${from} to ${to}: File exists (os error 17)`;
    if (!this.folders.has(parentOf(target))) throw `No such file or directory (os error 2): ${to}`;
    const content = this.files.get(source);
    if (content !== undefined) {
      if (this.folders.has(target)) throw `Is a directory (os error 21): ${to}`;
      this.files.delete(source);
      this.files.set(target, content);
      return;
    }
    if (!this.folders.has(source)) throw `No such file or directory (os error 2): ${from}`;
    const moved = (path: string) => (path === source ? target : path.startsWith(`${source}/`) ? target + path.slice(source.length) : path);
    this.files = new Map([...this.files].map(([path, text]) => [moved(path), text]));
    this.folders = new Set([...this.folders].map(moved));
  }

  /** Every file path below `folder`, relative to it, sorted. */
  tree(folder: string): string[] {
    return [...this.files.keys()]
      .filter((file) => file.startsWith(`${folder}/`))
      .map((file) => file.slice(folder.length + 1))
      .sort();
  }

  private download(url: string, expected: string | null): string {
    const content = this.served.get(url);
    if (content === undefined) throw `The download failed: HTTP 404 for ${url}`;
    const actual = sha256(content);
    if (expected !== null && expected.trim().toLowerCase() !== actual) {
      throw `The download does not match its published hash. Expected ${expected}, got ${actual}.`;
    }
    const file = `${DOWNLOADS}/download-${++this.downloads}.tmp`;
    this.write(file, content);
    return file;
  }

  // The native checks, reduced to the ones page tests rely on.
  private inspect(source: string) {
    const names = Object.keys(readArchive(this.read(source))).map((name) => name.toLowerCase());
    const errors: string[] = [];
    if (!names.includes('bepinex/plugins/corvaneloader/corvane-loader.manifest.json')) {
      errors.push('Missing BepInEx/plugins/CorvaneLoader/corvane-loader.manifest.json');
    }
    if (names.some((name) => name.includes('corvaneadmintool'))) {
      errors.push('Package appears to contain private Kestrine Admin/anti-cheat files; public loader installs must not include them.');
    }
    return { is_valid: errors.length === 0, errors };
  }
}
