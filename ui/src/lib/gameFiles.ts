// Finding files inside a game folder as the game finds them. The game runs under Wine or Proton,
// which open files ignoring letter case, so a path from a manifest or a tool's file list names
// whatever on-disk entry matches it ignoring case. The exact spelling is tried first (one call);
// only a miss walks the folders.

import { fs } from './shell';

/** The game folder, "/", and the relative path with its `\` separators made `/`. */
export function joinGamePath(folder: string, relative: string): string {
  return `${folder}/${relative.replaceAll('\\', '/')}`;
}

/**
 * The on-disk path of `relative` inside `folder`, or null when nothing matches, or when two
 * entries of one folder match a component (the path is then ambiguous and names neither).
 */
export async function findInGameFolder(folder: string, relative: string): Promise<string | null> {
  const exact = joinGamePath(folder, relative);
  if (await fs.exists(exact)) return exact;
  let current = folder;
  for (const component of relative.split(/[\\/]/).filter((part) => part !== '')) {
    const key = component.toLowerCase();
    let entries;
    try {
      entries = await fs.readDir(current);
    } catch {
      return null;
    }
    const matches = entries.filter((entry) => entry.name.toLowerCase() === key);
    if (matches.length !== 1) return null;
    current = `${current}/${matches[0].name}`;
  }
  return current;
}
