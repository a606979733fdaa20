// "My devices": the devices of one person linked by the device folder, the
// folders they hold and each folder's sync level here; and a folder's sync
// level in its dialog. Built on app.js (api, el, $, showError, showNotice,
// setText, state); every text from the program is set as text.
'use strict';

const myDevices = {
  // The device folder as last read: null when this device has none.
  folder: null,
  devices: [],
  // Folders the other devices hold and this one does not.
  elsewhere: [],
  busy: false,
  // A level change that removes a folder from this device waits for its
  // confirmation here.
  pendingLevel: null,
};

// 0: not here, 1: selected files only, 2: all files.
const LEVEL_TEXTS = ['not on this device', 'selected files only', 'all files'];

// Where the first sync of a joined device folder stands.
const MD_STATES = {
  0: 'Waiting for another of your devices to come online…',
  1: 'Receiving "My devices" from your other devices…',
  2: 'This device is linked to your other devices.',
  3: 'None of your other devices answered within a minute. Open the link again once one is ' +
     'online.',
  4: 'Receiving "My devices" from your other devices stalled. Open the link again.',
};

function folderKey(f) { return String(f.folderid || f.id); }

// A device's folder modes name their folder by its id as a signed 64-bit
// number, which JSON gives this page only to a double's precision; the
// folder lists name it exactly, as unsigned text. Both are compared as the
// double the number becomes.
function sameFolderId(modeId, idText) {
  try {
    return Number(BigInt.asIntN(64, BigInt(idText))) === Number(modeId);
  } catch (e) { return false; }
}

function folderLevel(f) {
  const level = Number(f.synclevel);
  return level === 0 || level === 1 ? level : 2;
}

async function loadMyDevices() {
  showError($('md-error'), '');
  $('md-link-text').textContent = '';
  await refreshMyDevices();
}

async function refreshMyDevices() {
  if (myDevices.busy) return;
  myDevices.busy = true;
  try {
    const mf = (await api('getmasterfolder')).value || {};
    myDevices.folder = mf.secret ? mf : null;
    let devices = [];
    let elsewhere = [];
    let level = -1;
    if (myDevices.folder) {
      [devices, elsewhere, level] = await Promise.all([
        api('getmfdevices').then((r) => (Array.isArray(r.value) ? r.value : [])),
        api('getdisconnectedfolders').then((r) => (Array.isArray(r.value) ? r.value : [])),
        api('defaultsynclevel').then((r) => Number(r.value))]);
    }
    myDevices.devices = devices;
    myDevices.elsewhere = elsewhere;
    renderMyDevices(level);
  } catch (e) {
    showError($('md-error'), 'Cannot read "My devices": ' + e.message);
  } finally {
    myDevices.busy = false;
  }
}

function renderMyDevices(level) {
  const linked = myDevices.folder !== null;
  $('md-none').hidden = linked;
  $('md-linked').hidden = !linked;
  $('md-devices-panel').hidden = !linked;
  $('md-folders-panel').hidden = !linked;
  $('md-leave-panel').hidden = !linked;
  if (!linked) return;
  const status = Number(myDevices.folder.status);
  setText($('md-state'), MD_STATES[status] || ('State ' + status + '.'));
  const select = $('md-default-level');
  if (document.activeElement !== select) select.value = String(level >= 0 ? level : -1);
  renderDeviceList();
  renderFolderLevels();
}

// Every folder of the user's devices: those here, then those only the
// others hold (level 0).
function allFolders() {
  return state.folders.filter(onThisDevice).map((f) => ({id: folderKey(f),
    name: String(f.name || f.path || folderKey(f)), level: folderLevel(f)}))
      .concat(myDevices.elsewhere.map((f) => ({id: String(f.folderid),
        name: String(f.name || f.folderid), level: 0})));
}

function folderName(modeId) {
  const f = allFolders().find((x) => sameFolderId(modeId, x.id));
  return f ? f.name : 'a folder';
}

function deviceSeen(d) {
  if (d.self) return 'this device';
  if (d.online) return 'online';
  const seen = Number(d.lastseen) || 0;
  return seen > 0 ? 'offline, last seen ' + new Date(seen * 1000).toLocaleString() : 'offline';
}

function renderDeviceList() {
  const list = $('md-devices');
  const rows = myDevices.devices.map((d) => ({
    id: String(d.id || ''), name: String(d.name || ''), self: Boolean(d.self),
    seen: deviceSeen(d), version: String(d.syncversion || ''),
    free: Number(d.freespace) > 0 ? formatSize(d.freespace) + ' free' : '',
    error: Number(d.syncerr) ? String(d.syncerrmsg || 'error ' + d.syncerr) : '',
    folders: (d.folders || []).filter((m) => Number(m.mode) > 0)
        .map((m) => folderName(m.id) + ' (' + LEVEL_TEXTS[Number(m.mode)] + ')'),
  }));
  const key = JSON.stringify(rows);
  // Rebuilt only when something changed, so a name being typed stays.
  if (list.dataset.key === key) return;
  list.dataset.key = key;
  list.replaceChildren(...rows.map((d) => {
    const input = el('input', {'class': 'md-rename-name', 'aria-label': 'New name of ' + d.name,
      'autocomplete': 'off'});
    input.value = d.name;
    return el('li', {'class': 'md-device', 'data-id': d.id},
        el('p', {}, el('strong', {'class': 'md-device-name'}, d.name), ' ',
            el('span', {'class': 'md-device-seen muted'}, '(' + d.seen + ')')),
        el('p', {'class': 'muted'}, [d.version ? 'version ' + d.version : '', d.free]
            .filter(Boolean).join(' · ')),
        d.error ? el('p', {'class': 'form-error'}, d.error) : null,
        el('p', {'class': 'md-device-folders'}, d.folders.length ?
          'Folders: ' + d.folders.join(', ') : 'No folders.'),
        el('form', {'class': 'row md-rename', 'onsubmit': (event) => {
          event.preventDefault();
          renameDevice(d.id, d.name, input.value);
        }}, input, el('button', {'type': 'submit', 'aria-label': 'Rename ' + d.name}, 'Rename')));
  }));
}

// The folders of all the user's devices (those here and those only the
// others hold), each with its level here and who holds it.
function renderFolderLevels() {
  const body = $('md-folders');
  const rows = allFolders().map((f) => {
    const holders = myDevices.devices.filter((d) => !d.self && (d.folders || []).some(
        (m) => sameFolderId(m.id, f.id) && Number(m.mode) > 0)).map((d) => String(d.name || ''));
    return Object.assign(f, {holders});
  });
  const key = JSON.stringify(rows);
  if (body.dataset.key === key) return;
  body.dataset.key = key;
  body.replaceChildren(...rows.map((r) => {
    const select = el('select', {'class': 'md-level', 'aria-label': 'Sync level of ' + r.name});
    for (const level of [0, 1, 2]) {
      const option = el('option', {'value': String(level)}, LEVEL_TEXTS[level]);
      if (level === r.level) option.selected = true;
      select.append(option);
    }
    select.addEventListener('change', () => setFolderLevel(r.id, r.name, r.level,
        Number(select.value), select));
    return el('tr', {'class': 'md-folder', 'data-id': r.id},
        el('td', {'class': 'md-folder-name'}, r.name), el('td', {}, select),
        el('td', {'class': 'muted'}, r.holders.join(', ') || '—'));
  }));
}

// A folder follows its level: taken from the other devices (1, 2), switched
// between selected and all files, or removed from this device (0, its files
// kept, after a question).
async function setFolderLevel(id, name, from, to, select) {
  if (from === to) return;
  if (to === 0) {
    myDevices.pendingLevel = {id, name, select, from};
    $('md-level-question').textContent = 'Remove "' + name + '" from this device? It stays on ' +
        'your other devices, and its files here stay where they are.';
    $('md-level-confirm').hidden = false;
    $('md-level-no').focus();
    return;
  }
  try {
    if (from === 0) {
      const value = (await api('adddisconnectedfolder',
          {folderid: id, selectivesync: to === 1})).value || {};
      showNotice('"' + name + '" now syncs here' + (value.path ? ' in ' + value.path : '') + '.',
          true);
    } else {
      await api('setselectivesync', {folderid: id, selectivesync: to === 1});
      showNotice('"' + name + '" now syncs ' + LEVEL_TEXTS[to] + ' here.', true);
    }
    showError($('md-error'), '');
  } catch (e) {
    select.value = String(from);
    showError($('md-error'), 'Cannot change the sync level of "' + name + '": ' + e.message);
  }
  await refresh();
  refreshMyDevices();
}

async function confirmLevelRemoval(yes) {
  const pending = myDevices.pendingLevel;
  myDevices.pendingLevel = null;
  $('md-level-confirm').hidden = true;
  if (!pending) return;
  if (!yes) {
    pending.select.value = String(pending.from);
    pending.select.focus();
    return;
  }
  try {
    await api('removefolder', {folderid: pending.id, fromalldevices: false});
    showError($('md-error'), '');
    showNotice('"' + pending.name + '" was removed from this device; its files were kept.', true);
  } catch (e) {
    pending.select.value = String(pending.from);
    showError($('md-error'), 'Cannot remove "' + pending.name + '": ' + e.message);
  }
  await refresh();
  refreshMyDevices();
}

async function renameDevice(id, before, name) {
  const text = name.trim();
  if (!text || text === before) return;
  try {
    await api('renamedevice', {peerid: id, name: text});
    showError($('md-error'), '');
    showNotice('Renamed to ' + text + '.', true);
  } catch (e) { showError($('md-error'), 'Cannot rename ' + before + ': ' + e.message); }
  refreshMyDevices();
}

// A device folder of one person's devices needs that person's name: the
// devices show it, and a folder's owner sees it.
async function ensureIdentity() {
  const identity = (await api('useridentity')).value || {};
  if (identity.username) return;
  const name = $('md-username').value.trim();
  if (!name) {
    $('md-name-row').hidden = false;
    $('md-username').focus();
    throw new Error('give your name first');
  }
  await api('setuseridentity', {username: name});
}

async function createMyDevices() {
  try {
    await ensureIdentity();
    await api('setmfsecret', {});
    $('md-name-row').hidden = true;
    showError($('md-error'), '');
    showNotice('"My devices" started on this device.', true);
  } catch (e) { showError($('md-error'), 'Cannot start "My devices": ' + e.message); }
  refreshMyDevices();
}

async function showDeviceLink() {
  try {
    $('md-link-text').textContent = String((await api('connectdevicelink')).value || '');
  } catch (e) { $('md-link-text').textContent = 'Cannot make the link: ' + e.message; }
}

// Link result codes the user can act on.
const JOIN_REFUSALS = {
  1: 'this is no link of "My devices"',
  601: 'this device is already in "My devices": leave it first',
};

async function joinMyDevices(event) {
  event.preventDefault();
  const link = $('md-join-link').value.trim();
  if (!link) {
    showError($('md-error'), 'Cannot join: paste the link your other device shows.');
    $('md-join-link').focus();
    return;
  }
  try {
    await api('applyconnectdevicelink', {link});
    $('md-join-link').value = '';
    showError($('md-error'), '');
    showNotice('Joining your other devices…', true);
  } catch (e) {
    const code = Number((e.reply || {}).error);
    showError($('md-error'), 'Cannot join: ' + (JOIN_REFUSALS[code] || e.message) + '.');
  }
  refreshMyDevices();
}

async function leaveMyDevices() {
  $('md-leave-confirm').hidden = true;
  try {
    await api('disconnectmf');
    showError($('md-error'), '');
    showNotice('This device left "My devices"; its folders stay.', true);
  } catch (e) { showError($('md-error'), 'Cannot leave "My devices": ' + e.message); }
  refreshMyDevices();
}

async function setDefaultLevel() {
  try {
    await api('setdefaultsynclevel', {synclevel: $('md-default-level').value});
    showError($('md-error'), '');
    showNotice('Saved: new folders of your other devices come here with ' +
        LEVEL_TEXTS[Number($('md-default-level').value)] + '.', true);
  } catch (e) { showError($('md-error'), 'Cannot save the level: ' + e.message); }
  refreshMyDevices();
}

// A folder's own sync level, in its dialog. Removing the downloaded files
// asks once more: they go from this device.
function showFolderLevel(f) {
  $('fd-level').value = String(folderLevel(f) === 1 ? 1 : 2);
  $('fd-level-clear').checked = false;
  $('fd-level-confirm').hidden = true;
  showFolderFiles(f);
}

async function changeFolderLevel(confirmed) {
  const id = state.dialogFolder;
  const f = state.folders.find((x) => folderKey(x) === id);
  if (!f) return;
  const selective = $('fd-level').value === '1';
  const clear = selective && $('fd-level-clear').checked;
  $('fd-level-confirm').hidden = true;
  if (clear && !confirmed) {
    $('fd-level-question').textContent = 'Remove the files of "' + String(f.name || id) +
        '" downloaded to ' + String(f.path || 'this device') + '? They stay on the other ' +
        'devices; only the files you select come back.';
    $('fd-level-confirm').hidden = false;
    $('fd-level-no').focus();
    return;
  }
  try {
    await api('setselectivesync', {folderid: id, selectivesync: selective,
      clearfoldercontents: clear});
    showError($('fd-error'), '');
    showNotice('The folder now syncs ' + LEVEL_TEXTS[selective ? 1 : 2] + ' here.', true);
    showFolderFiles(f, selective ? 1 : 2);
  } catch (e) { showError($('fd-error'), 'Cannot change the sync level: ' + e.message); }
  refresh();
}

function startMyDevices() {
  $('md-create').addEventListener('click', createMyDevices);
  $('md-link').addEventListener('click', showDeviceLink);
  $('md-join-form').addEventListener('submit', joinMyDevices);
  $('md-default-level').addEventListener('change', setDefaultLevel);
  $('md-leave').addEventListener('click', () => {
    $('md-leave-confirm').hidden = false;
    $('md-leave-no').focus();
  });
  $('md-leave-no').addEventListener('click', () => {
    $('md-leave-confirm').hidden = true;
    $('md-leave').focus();
  });
  $('md-leave-yes').addEventListener('click', leaveMyDevices);
  $('md-level-yes').addEventListener('click', () => confirmLevelRemoval(true));
  $('md-level-no').addEventListener('click', () => confirmLevelRemoval(false));
  $('fd-level-save').addEventListener('click', () => changeFolderLevel(false));
  $('fd-level-yes').addEventListener('click', () => changeFolderLevel(true));
  $('fd-level-no').addEventListener('click', () => {
    $('fd-level-confirm').hidden = true;
    $('fd-level-save').focus();
  });
}

startMyDevices();
