'use strict';
// Picking the files a selective folder keeps on this device, from its
// dialog: the folder's tree one directory at a time, a tick per entry. A
// ticked entry is downloaded here; an unticked one goes from this device
// only, after a question, and stays on the others.

const ENTRY_FOLDER = 2;

const picker = {folder: '', dir: '/', busy: false, key: '', asked: null};

function joinPath(dir, name) {
  return (dir === '/' ? '' : dir) + '/' + name;
}

function parentDir(dir) {
  const cut = dir.lastIndexOf('/');
  return cut > 0 ? dir.slice(0, cut) : '/';
}

// Shown only while the dialog's folder syncs selected files here; `level`
// is the folder's level when the caller knows it better than the list does.
function showFolderFiles(f, level) {
  const selective = (level === undefined ? folderLevel(f) : level) === 1;
  const id = String(f.folderid || f.id);
  $('fd-files-block').hidden = !selective;
  $('fd-files-confirm').hidden = true;
  picker.asked = null;
  if (!selective) return;
  if (picker.folder !== id) {
    picker.folder = id;
    picker.dir = '/';
  }
  picker.key = '';
  loadFolderFiles();
}

function entryText(item) {
  if (Number(item.type) === ENTRY_FOLDER) return 'folder';
  let text = formatSize(Number(item.size) || 0);
  if (!item.selectedfordownload) return text + ', not on this device';
  const progress = Number(item.progress);
  if (Number.isFinite(progress)) text += ', ' + Math.floor(100 * progress) + '% here';
  return text;
}

function renderFolderFiles(files) {
  setText($('fd-files-dir'), picker.dir);
  $('fd-files-up').disabled = picker.dir === '/';
  $('fd-no-files').hidden = files.length !== 0;
  const list = $('fd-files');
  // Rewritten only when something changed, so a tick being made stays put.
  const key = JSON.stringify([picker.dir, files]);
  if (key === picker.key) return;
  picker.key = key;
  list.replaceChildren(...files.map((item) => {
    const name = String(item.name || '');
    const path = joinPath(picker.dir, name);
    const box = el('input', {'type': 'checkbox', 'class': 'file-pick'});
    box.checked = Boolean(item.selectedfordownload);
    box.addEventListener('change', () => pickFile(box, path, name));
    const parts = [el('label', {'class': 'check'}, box, ' ', el('code', {}, name))];
    if (Number(item.type) === ENTRY_FOLDER) {
      const open = el('button', {'type': 'button', 'class': 'file-open'}, 'Open');
      open.setAttribute('aria-label', 'Open ' + name);
      open.addEventListener('click', () => {
        picker.dir = path;
        picker.key = '';
        loadFolderFiles();
      });
      parts.push(' ', open);
    }
    parts.push(el('span', {'class': 'muted file-state'}, ' ' + entryText(item)));
    return el('li', {'class': 'file-entry'}, ...parts);
  }));
}

async function loadFolderFiles() {
  if (picker.busy || $('fd-files-block').hidden) return;
  picker.busy = true;
  const id = picker.folder;
  const dir = picker.dir;
  try {
    const value = (await api('getfileslist', {folderid: id, path: dir})).value || {};
    if (picker.folder === id && picker.dir === dir) {
      renderFolderFiles(Array.isArray(value.files) ? value.files : []);
    }
  } catch (e) {
    if (dir !== '/' && picker.folder === id && picker.dir === dir) {
      // The directory went meanwhile: back to the one that held it.
      picker.dir = parentDir(dir);
      picker.busy = false;
      return loadFolderFiles();
    }
    showError($('fd-error'), 'Cannot list the folder\'s files: ' + e.message);
  } finally {
    picker.busy = false;
  }
}

async function setFileMode(path, selected) {
  try {
    await api('setfilemode', {folderid: picker.folder, path, selected});
    showError($('fd-error'), '');
  } catch (e) {
    showError($('fd-error'), 'Cannot change what this device keeps: ' + e.message);
  }
  picker.key = '';
  loadFolderFiles();
}

function pickFile(box, path, name) {
  if (box.checked) {
    $('fd-files-confirm').hidden = true;
    picker.asked = null;
    setFileMode(path, true);
    return;
  }
  // What is downloaded here goes: asked first, the tick back until then.
  box.checked = true;
  picker.asked = {box, path};
  $('fd-files-question').textContent = 'Remove "' + name + '" from this device? It stays ' +
      'on the other devices and comes back when you tick it again.';
  $('fd-files-confirm').hidden = false;
  $('fd-files-no').focus();
}

function answerFilePick(remove) {
  const asked = picker.asked;
  picker.asked = null;
  $('fd-files-confirm').hidden = true;
  if (!asked) return;
  if (remove) {
    asked.box.checked = false;
    setFileMode(asked.path, false);
  } else {
    asked.box.focus();
  }
}

function startFilePicker() {
  $('fd-files-up').addEventListener('click', () => {
    picker.dir = parentDir(picker.dir);
    picker.key = '';
    loadFolderFiles();
  });
  $('fd-files-yes').addEventListener('click', () => answerFilePick(true));
  $('fd-files-no').addEventListener('click', () => answerFilePick(false));
  // What arrives shows while the dialog is open.
  setInterval(() => {
    if ($('folder-dialog').open) loadFolderFiles();
  }, 2000);
}

startFilePicker();
