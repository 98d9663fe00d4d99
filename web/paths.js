// Typed paths checked before they are used: a folder taken as the card, the library and CFW
// folders, the PS1 converter. The server looks (GET /api/path-info); these turn its answer
// into the words shown next to the field.
import {api} from './http.js';
import {el, setFieldStatus} from './ui.js';

// {path, exists, kind, executable, volume} for a typed path ("~" is home). Throws the
// server's words for a path that is not a full one.
export function pathInfo(path) {
  return api.get('/api/path-info?path=' + encodeURIComponent(path));
}

// What is wrong with `path` as a folder to read from, or null when it is a folder.
export async function folderProblem(path) {
  const info = await pathInfo(path);
  if (!info.exists) return `Nothing is at ${info.path}. Check the spelling, or plug in the disk it is on.`;
  if (info.kind === 'file') return `${info.path} is a file, not a folder.`;
  if (info.kind !== 'folder') return `${info.path} is not a folder.`;
  return null;
}

// What is wrong with `path` as a folder to keep files in, which is made when it is missing,
// or null when it is a folder or nothing is there yet.
export async function storeProblem(path) {
  const info = await pathInfo(path);
  if (!info.exists || info.kind === 'folder') return null;
  return info.kind === 'file' ? `${info.path} is a file, not a folder.` : `${info.path} is not a folder.`;
}

// What is wrong with `path` as a program to run, or null when it is one.
export async function programProblem(path) {
  const info = await pathInfo(path);
  if (!info.exists) return `Nothing is at ${info.path}. Check the spelling, or plug in the disk it is on.`;
  if (info.kind === 'folder') return `${info.path} is a folder, not a program.`;
  if (info.kind !== 'file' || !info.executable) {
    return `${info.path} is not a program this computer can run (it is not marked as executable).`;
  }
  return null;
}

// The folder that a typed card path names: {path, volume, local}, `local` when it is a folder on
// this computer rather than on a mounted card. Throws the reason when it names no folder.
export async function cardFolder(path) {
  const info = await pathInfo(path);
  if (!info.exists) {
    throw new Error(`There is no folder at ${info.path}. Type the card’s folder, or plug the card ` +
                    'in and choose it above.');
  }
  if (info.kind !== 'folder') throw new Error(`${info.path} is a file, not a folder: a card is a folder.`);
  return {path: info.path, volume: info.volume, local: !info.volume};
}

// Checks the path fields whose values are about to be saved, each with its own check, and
// shows each problem under its field (a field without one is cleared). `checks` is a list of
// {field, value, check, ...}; empty values are not checked. Resolves to the checks that found
// a problem.
export async function showPathProblems(checks) {
  const problems = [];
  await Promise.all(checks.map(async (item) => {
    const {field, value, check} = item;
    let problem = null;
    if (value) {
      try {
        problem = await check(value);
      } catch (err) {
        problem = err.message;
      }
    }
    if (problem) problems.push(item);
    setFieldStatus(field.input, field.status, problem ? 'warn' : 'info', problem || '');
  }));
  return problems;
}

// A "… anyway" button for the status line beside a save that found problems.
export function insistButton(text, onClick) {
  const btn = el('button', {type: 'button', class: 'small', text});
  btn.addEventListener('click', onClick);
  return btn;
}
