// The web UI of Vantrel Vudi: plain DOM, no framework. Every text from the
// program (names, paths, errors) is set with textContent, never parsed as
// HTML. Secrets and passwords travel only in request bodies, never in a URL.
'use strict';

const state = {
  token: '',
  tab: 'folders',
  folders: [],
  paused: false,
  refreshTimer: 0,
  noticeTimer: 0,
  dialogFolder: null,
  // Why the program cannot run its folders, when it cannot (the core's own
  // errors): a stopped folder names it.
  stopReason: '',
  // The program's log as the Log tab last read it, oldest first.
  logLines: [],
};

const $ = (id) => document.getElementById(id);

// The program's own address. An address the user typed with a login in it
// (http://user:password@host/gui/) is no base a request may be built on: the
// browser refuses every such request. The origin never carries the login.
const programUrl = (path) => location.origin + path;

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (key === 'class') node.className = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}

// A confirmation goes after a few seconds; a problem stays until the next one.
function showNotice(text, passing) {
  const notice = $('notice');
  clearTimeout(state.noticeTimer);
  notice.textContent = text;
  notice.hidden = !text;
  if (passing) state.noticeTimer = setTimeout(() => { notice.hidden = true; }, 4000);
}

// One action: through the desktop window's bridge (bridge.js) when the page
// is in one, else to the web server.
async function api(action, params) {
  const reply = window.desktopBridge ? await window.desktopBridge.call(action, params)
      : await webApi(action, params);
  // Some actions answer a refusal with 200: a code and its text at the top
  // level, or inside "value" (where success is "error": 0).
  const value = reply.value;
  const inner = value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  const refusal = failed(reply) ? reply : (inner && failed(inner) ? inner : null);
  if (refusal) {
    const error = new Error(failureText(refusal));
    error.reply = reply;
    throw error;
  }
  return reply;
}

// Parameters go in the body (multipart), so a secret never shows in an
// address, a history or a server log.
async function webApi(action, params) {
  const body = new FormData();
  for (const [key, value] of Object.entries(params || {})) body.append(key, String(value));
  const url = programUrl('/gui/?token=') + encodeURIComponent(state.token) + '&action=' +
      encodeURIComponent(action) + '&t=' + Date.now();
  const response = await fetch(url, {method: 'POST', body, credentials: 'same-origin',
    cache: 'no-store'});
  if (response.status === 401) {
    location.reload();
    throw new Error('login needed');
  }
  const text = await response.text();
  let reply = {};
  try { reply = text ? JSON.parse(text) : {}; } catch (e) { reply = {error: text}; }
  if (!response.ok) {
    const error = new Error(failureText(reply) || ('HTTP ' + response.status));
    error.reply = reply;
    throw error;
  }
  return reply;
}

function failed(reply) {
  const error = reply.error;
  return error !== undefined && error !== null && error !== 0 && error !== '' &&
      error !== false && error !== '0';
}

function failureText(reply) {
  if (reply.message) return String(reply.message);
  if (typeof reply.error === 'string') return reply.error;
  if (reply.error) return 'error ' + reply.error;
  return '';
}

// A failure is shown where the user acted: in the form, the dialog or the
// card; the banner is for what has no place of its own.
function showError(node, text) {
  node.textContent = text;
  node.hidden = !text;
}

async function fetchToken() {
  // The desktop window's bridge needs no token.
  if (window.desktopBridge) return;
  const response = await fetch(programUrl('/gui/token.html?t=' + Date.now()),
      {credentials: 'same-origin', cache: 'no-store'});
  const page = await response.text();
  // Read as text: parsed as a document, the token page's inline style would
  // break this page's policy, which allows no inline style.
  const match = /<div id='token'[^>]*>([^<]*)<\/div>/.exec(page);
  state.token = match ? match[1].trim() : '';
}

function formatSize(bytes) {
  let value = Number(bytes) || 0;
  if (value < 0) value = 0;
  const units = ['B', 'kB', 'MB', 'GB', 'TB'];
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) { value /= 1000; ++unit; }
  return (unit === 0 ? value.toFixed(0) : value.toFixed(1)) + ' ' + units[unit];
}

function formatRate(bytes) { return formatSize(bytes) + '/s'; }

// What the folder is doing, in a word the user knows.
// Of the download: the bytes here of the folder's size, once the size is
// known; the program's own figure before.
function folderProgress(f) {
  const size = Number(f.size) || 0;
  if (size > 0) return Math.max(0, Math.min(100, Math.floor(100 * (Number(f.local_size) || 0) / size)));
  return Math.max(0, Math.min(100, Number(f.down_status) || 0));
}

function folderStatus(f) {
  if (f.paused) return 'paused';
  if (f.stopped) return 'stopped';
  if (f.error) return 'error';
  if (f.loading) return 'loading';
  if (f.indexing) return 'indexing';
  const online = Number(f.onlinepeerscount) || 0;
  const left = Number(f.queue_download_files) > 0 || Number(f.queue_download_size) > 0;
  if (online === 0) return left ? 'waiting for devices' : (f.peers && f.peers.length ? 'offline' : 'waiting for devices');
  if (left || folderProgress(f) < 100 || Number(f.down_speed) > 0) return 'syncing';
  return 'synced';
}

// A record carries its text in "data" (an error's description, which is the
// code's own text when it has none of its own).
function folderErrors(f) {
  const texts = [];
  for (const e of (f.errors || []).concat(f.warnings || [])) {
    const data = e.data || {};
    const text = data.description || data.message || e.message || e.description || '';
    if (text) texts.push(String(text));
    else if (data.error) texts.push('error ' + data.error);
    if (data.advice) texts.push(String(data.advice));
  }
  return texts;
}

// The page follows its program every second or so: only what changed is
// written, so an unchanged list costs no layout.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setAttr(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}

function renderFolders() {
  const list = $('folders');
  $('no-folders').hidden = state.folders.length !== 0;
  const seen = new Set();
  for (const f of state.folders) {
    const id = String(f.folderid || f.id);
    seen.add(id);
    let card = list.querySelector('li[data-id="' + CSS.escape(id) + '"]');
    if (!card) {
      card = el('li', {'class': 'card', 'data-id': id},
          el('div', {'class': 'card-head'},
              el('h2', {'class': 'folder-name'}),
              el('span', {'class': 'status', 'role': 'status'})),
          el('div', {'class': 'folder-path muted'}),
          el('progress', {'class': 'progress', 'max': '100', 'value': '0'}),
          el('div', {'class': 'figures muted'}),
          el('ul', {'class': 'errors'}),
          el('p', {'class': 'card-error', 'role': 'alert', 'hidden': ''}),
          el('div', {'class': 'row'},
              el('button', {'type': 'button', 'class': 'pause-folder'}),
              el('button', {'type': 'button', 'class': 'folder-details'}, 'Details')));
      card.querySelector('.pause-folder').addEventListener('click', () => toggleFolderPause(id));
      card.querySelector('.folder-details').addEventListener('click', () => openFolder(id));
      list.append(card);
    }
    const status = folderStatus(f);
    setText(card.querySelector('.folder-name'), String(f.name || f.path || id));
    setText(card.querySelector('.folder-path'), String(f.path || ''));
    const badge = card.querySelector('.status');
    setText(badge, status === 'stopped' && state.stopReason ?
        'stopped: ' + state.stopReason : status);
    setAttr(badge, 'data-status', status);
    const progress = card.querySelector('.progress');
    const percent = folderProgress(f);
    if (progress.value !== percent) progress.value = percent;
    setText(progress, percent + '%');
    setAttr(progress, 'aria-label', 'Progress ' + percent + '%');
    const online = Number(f.onlinepeerscount) || 0;
    setText(card.querySelector('.figures'),
        percent + '% · ' + formatSize(f.local_size) + ' of ' + formatSize(f.size) + ' · ' +
        (Number(f.local_files) || 0) + ' of ' + (Number(f.files) || 0) + ' files · ' +
        online + (online === 1 ? ' device' : ' devices') + ' online · ↓ ' +
        formatRate(f.down_speed) + ' ↑ ' + formatRate(f.up_speed));
    const errors = card.querySelector('.errors');
    const texts = folderErrors(f);
    if (errors.dataset.texts !== JSON.stringify(texts)) {
      errors.dataset.texts = JSON.stringify(texts);
      errors.replaceChildren(...texts.map((text) => el('li', {}, text)));
    }
    const pause = card.querySelector('.pause-folder');
    setText(pause, f.paused ? 'Resume' : 'Pause');
    setAttr(pause, 'aria-label', (f.paused ? 'Resume ' : 'Pause ') + (f.name || id));
  }
  for (const card of Array.from(list.children))
    if (!seen.has(card.dataset.id)) card.remove();
}

function renderPeers(stats) {
  const rows = [];
  const speeds = new Map();
  for (const s of stats || []) speeds.set(String(s.transfer_id) + '/' + s.name, s.speed || {});
  for (const f of state.folders) {
    for (const p of f.peers || []) {
      const speed = speeds.get(String(f.folderid || f.id) + '/' + p.name) || {};
      rows.push(el('tr', {'class': 'peer'},
          el('td', {'class': 'peer-name'}, String(p.name || p.id || '')),
          el('td', {}, String(f.name || '')),
          el('td', {}, p.isonline ? (p.direct ? 'direct' : 'relay') : '—'),
          el('td', {}, p.isonline ? 'online' : 'offline'),
          el('td', {}, formatRate(speed.down || 0)),
          el('td', {}, formatRate(speed.up || 0))));
    }
  }
  $('peers').replaceChildren(...rows);
  $('no-peers').hidden = rows.length !== 0;
}

// The first of the core's errors (not its warnings), in its words ("No network connection").
async function stopReason() {
  const reply = await api('getcoreerrors');
  for (const e of Array.isArray(reply.value) ? reply.value : []) {
    if (Number(e.type) !== 1) continue;  // an error, not a warning
    if (e.message) return String(e.message);
    if (e.error) return 'core error ' + e.error;
  }
  return '';
}

async function refresh() {
  clearTimeout(state.refreshTimer);
  try {
    const reply = await api('getsyncfolders');
    state.folders = Array.isArray(reply.folders) ? reply.folders
        : (Array.isArray(reply.value) ? reply.value : []);
    state.stopReason = state.folders.some((f) => f.stopped) ? await stopReason() : '';
    renderFolders();
    if (state.tab === 'peers') {
      const stats = await api('getpeersstat');
      renderPeers(stats.value);
    }
    const statuses = await api('getstatuses');
    const v = statuses.value || statuses;
    $('totals').textContent = '↓ ' + formatRate(v.downspeed) + ' ↑ ' + formatRate(v.upspeed);
  } catch (e) {
    showNotice('Cannot reach the program: ' + e.message);
  }
  // Every second while something moves; at rest the events wake the page,
  // and a slower look catches what no event tells.
  const busy = state.folders.some((f) => {
    const status = folderStatus(f);
    return status === 'syncing' || status === 'indexing' || status === 'loading' ||
        Number(f.up_speed) > 0 || Number(f.down_speed) > 0;
  });
  state.refreshTimer = setTimeout(refresh, document.hidden ? 10000 : (busy ? 1000 : 5000));
}

// The program's numbered events, by long poll: each answer wakes the page
// at once; the folder figures follow with the next refresh.
async function listen() {
  for (;;) {
    try {
      const reply = await api('events');
      for (const event of reply.value || []) handleEvent(event.id, event.value);
      refresh();
    } catch (e) {
      await new Promise((resolve) => setTimeout(resolve, 2000));
    }
  }
}

function handleEvent(id, text) {
  let value = {};
  try { value = text ? JSON.parse(text) : {}; } catch (e) { return; }
  switch (Number(id)) {
    case 3: setPaused(Boolean(value.value)); break;
    case 12: showNotice(String(value.value || '')); break;
    case 56: $('device-name').textContent = String(value.value || ''); break;
    default: break;
  }
}

function setPaused(paused) {
  state.paused = paused;
  const button = $('pause-all');
  button.hidden = false;
  button.textContent = paused ? 'Resume syncing' : 'Pause syncing';
}

async function toggleFolderPause(id) {
  const f = state.folders.find((x) => String(x.folderid || x.id) === id);
  if (!f) return;
  const card = $('folders').querySelector('li[data-id="' + CSS.escape(id) + '"]');
  const place = card ? card.querySelector('.card-error') : null;
  try {
    await api('setfolderpref', {id, paused: f.paused ? 'false' : 'true',
      transferpriority: f.transferpriority || 0});
    if (place) showError(place, '');
  } catch (e) {
    if (place) showError(place, 'Cannot change the folder: ' + e.message);
    else showNotice('Cannot change the folder: ' + e.message);
  }
  refresh();
}

async function openFolder(id) {
  const f = state.folders.find((x) => String(x.folderid || x.id) === id);
  if (!f) return;
  state.dialogFolder = id;
  $('fd-title').textContent = f.name || id;
  $('fd-path').textContent = f.path || '';
  const secrets = [];
  const add = (label, value, gives) => {
    if (!value) return;
    secrets.push(el('dt', {}, label), el('dd', {}, el('code', {'class': 'secret'}, String(value))),
        el('dd', {'class': 'muted secret-gives'}, gives));
  };
  add('Read and write', f.secret,
      'A device with it gets the files and may change, add and delete them everywhere.');
  add('Read only', f.readonlysecret,
      'A device with it gets the files; its own changes go to no other device.');
  add('Encrypted', f.encryptedsecret,
      'A device with it keeps the files encrypted, without being able to read or change them.');
  $('fd-secrets').replaceChildren(...secrets);
  $('fd-link-text').textContent = '';
  $('fd-remove-confirm').hidden = true;
  $('fd-remove-scope').value = 'this';
  $('fd-move-path').value = '';
  $('fd-move-confirm').hidden = true;
  showError($('fd-error'), '');
  try {
    const prefs = (await api('folderpref', {id})).value || {};
    $('fd-relay').checked = Boolean(prefs.relay);
    $('fd-tracker').checked = Boolean(prefs.usetracker);
    $('fd-lan').checked = Boolean(prefs.searchlan);
    $('fd-trash').checked = Boolean(prefs.deletetotrash);
    $('fd-usehosts').checked = Boolean(prefs.usehosts);
    const hosts = (await api('knownhosts', {id})).value || [];
    $('fd-hosts').value = hosts.map((h) => h.peer).join('\n');
  } catch (e) { showError($('fd-error'), 'Cannot read the folder preferences: ' + e.message); }
  $('folder-dialog').showModal();
}

async function saveFolder() {
  const id = state.dialogFolder;
  const f = state.folders.find((x) => String(x.folderid || x.id) === id);
  if (!f) return;
  try {
    await api('setfolderpref', {
      id, relay: $('fd-relay').checked, usetracker: $('fd-tracker').checked,
      searchlan: $('fd-lan').checked, deletetotrash: $('fd-trash').checked,
      usehosts: $('fd-usehosts').checked, transferpriority: f.transferpriority || 0,
    });
    const hosts = $('fd-hosts').value.split(/\s+/).filter(Boolean).join(',');
    await api('setknownhosts', {id, hosts});
    showError($('fd-error'), '');
    showNotice('Folder preferences saved.', true);
  } catch (e) { showError($('fd-error'), 'Cannot save the folder preferences: ' + e.message); }
}

// The move's answer is a code in "value": 0 when the folder moved.
const MOVE_REFUSALS = {
  100: 'there is no folder at that path',
  108: 'that place may not hold a synced folder',
};

// Not this folder moved there on disk: syncing there anew is asked first.
const MOVE_NOT_THIS_FOLDER = 103;

async function moveFolder(anew) {
  const path = $('fd-move-path').value.trim();
  $('fd-move-confirm').hidden = true;
  if (!path) {
    showError($('fd-error'), 'Cannot move the folder: give the path of the new place.');
    $('fd-move-path').focus();
    return;
  }
  try {
    const params = {folderid: state.dialogFolder, newpath: path};
    if (anew) params.force = true;
    const code = Number((await api('updatepath', params)).value);
    if (code === MOVE_NOT_THIS_FOLDER && !anew) {
      showError($('fd-error'), '');
      $('fd-move-question').textContent = path + ' does not hold this folder moved there. ' +
          'Sync the folder there from now on? Its files in ' + $('fd-path').textContent +
          ' stay where they are.';
      $('fd-move-confirm').hidden = false;
      $('fd-move-no').focus();
      return;
    }
    if (code !== 0) {
      showError($('fd-error'), 'Cannot move the folder: ' +
          (MOVE_REFUSALS[code] || 'error ' + (Number.isFinite(code) ? code : '?')) + '.');
      return;
    }
    showError($('fd-error'), '');
    $('fd-path').textContent = path;
    $('fd-move-path').value = '';
    showNotice('Folder moved: it now syncs in ' + path + '.', true);
  } catch (e) { showError($('fd-error'), 'Cannot move the folder: ' + e.message); }
  refresh();
}

// Removing asks once more, naming the folder and where it goes from.
function askRemove() {
  const f = state.folders.find((x) => String(x.folderid || x.id) === state.dialogFolder);
  if (!f) return;
  const everywhere = $('fd-remove-scope').value === 'all';
  $('fd-remove-question').textContent = 'Remove "' + (f.name || state.dialogFolder) + '" from ' +
      (everywhere ? 'all your devices' : 'this device') + '? Its files stay in ' +
      (f.path || 'its folder') + '.';
  $('fd-remove-confirm').hidden = false;
  $('fd-remove-no').focus();
}

async function removeFolder() {
  const everywhere = $('fd-remove-scope').value === 'all';
  try {
    await api('removefolder', {folderid: state.dialogFolder, fromalldevices: everywhere});
    $('fd-remove-confirm').hidden = true;
    $('folder-dialog').close();
    showNotice('Folder removed; its files were kept.', true);
  } catch (e) {
    $('fd-remove-confirm').hidden = true;
    showError($('fd-error'), 'Cannot remove the folder: ' + e.message);
  }
  refresh();
}

async function makeLink() {
  try {
    const reply = await api('getsynclink', {folderid: state.dialogFolder,
      timelimit: $('fd-link-time').value, permissions: $('fd-link-access').value});
    $('fd-link-text').textContent = String(reply.value || '');
  } catch (e) { $('fd-link-text').textContent = 'Cannot make a link: ' + e.message; }
}

async function addFolder(event) {
  event.preventDefault();
  const path = $('add-path').value.trim();
  let secret = $('add-secret').value.trim();
  showError($('add-error'), '');
  try {
    if (secret.includes('://')) {
      // Joining by a link shows the owner who asks: this device needs a name.
      const identity = (await api('useridentity')).value || {};
      if (!identity.username) {
        const name = $('add-username').value.trim();
        if (!name) {
          $('add-username-row').hidden = false;
          $('add-username').focus();
          throw new Error('give your name: the folder\'s owner sees it when you join');
        }
        await api('setuseridentity', {username: name});
      }
      await api('addlink', {link: secret, path, force: 'true'});
    } else {
      if (!secret) secret = ((await api('secret')).value || {}).secret || '';
      await api('addsyncfolder', {path, secret, force: 'true'});
    }
    $('add-form').reset();
    $('add-form').hidden = true;
    $('add-username-row').hidden = true;
  } catch (e) { showError($('add-error'), 'Cannot add the folder: ' + e.message); }
  refresh();
}

async function loadSettings() {
  try {
    const v = (await api('settings')).value || {};
    $('set-name').value = v.devicename || '';
    $('set-port').value = v.listeningport || 0;
    $('set-dl').value = v.dlrate || 0;
    $('set-ul').value = v.ulrate || 0;
    $('set-debug').checked = Boolean(v.debug_logging);
    $('device-name').textContent = v.devicename || '';
  } catch (e) { showError($('set-error'), 'Cannot read the settings: ' + e.message); }
}

async function saveSettings(event) {
  event.preventDefault();
  try {
    await api('setsettings', {
      devicename: $('set-name').value, listeningport: $('set-port').value,
      dlrate: $('set-dl').value, ulrate: $('set-ul').value, debug_logging: $('set-debug').checked,
    });
    showError($('set-error'), '');
    showNotice('Settings saved.', true);
    loadSettings();
  } catch (e) { showError($('set-error'), 'Cannot save the settings: ' + e.message); }
}

// The newest lines first: what the user looks for is most often what just
// happened. The filter keeps the lines holding its text, in any case.
const LOG_SHOWN = 500;

function renderLog() {
  const lines = state.logLines || [];
  const filter = $('log-filter').value.trim().toLowerCase();
  const matching = filter ? lines.filter((line) => line.toLowerCase().includes(filter)) : lines;
  const shown = matching.slice(-LOG_SHOWN).reverse();
  $('log-lines').textContent = shown.join('\n');
  let count = filter ? matching.length + ' of ' + lines.length + ' lines hold "' +
      $('log-filter').value.trim() + '"' : lines.length + ' lines';
  if (shown.length < matching.length) count += ', the newest ' + shown.length + ' shown';
  $('log-count').textContent = count + ', newest first.';
}

// The check runs in the program; its offer is read back until it comes or
// the server has had its time.
const UPDATE_WAIT_SECONDS = 15;

async function checkUpdate() {
  const result = $('update-result');
  const button = $('update-check');
  button.disabled = true;
  result.replaceChildren('Asking the update server…');
  try {
    await api('checkforupdate');
    let offer = {};
    for (let i = 0; i < UPDATE_WAIT_SECONDS && !(Number(offer.version) > 0); ++i) {
      await new Promise((resolve) => setTimeout(resolve, 1000));
      offer = (await api('checknewversion')).version || {};
    }
    if (Number(offer.version) > 0) {
      const url = String(offer.url || '');
      // Only a web address becomes a link.
      const link = /^https?:\/\//i.test(url)
        ? el('a', {href: url, rel: 'noopener noreferrer', target: '_blank'}, url) : url;
      result.replaceChildren('A newer version (' + String(offer.version) + ') is available',
          url ? ': ' : '.', link);
    } else {
      result.replaceChildren('No newer version was offered.');
    }
  } catch (e) {
    result.replaceChildren('Cannot check for a newer version: ' + e.message);
  }
  button.disabled = false;
}

async function loadLog() {
  try {
    const reply = await api('getlog');
    state.logLines = Array.isArray(reply.lines) ? reply.lines.map(String) : [];
    renderLog();
  } catch (e) {
    state.logLines = [];
    $('log-count').textContent = '';
    $('log-lines').textContent = 'Cannot read the log: ' + e.message;
  }
}

async function downloadLog(event) {
  event.preventDefault();
  let response;
  try {
    response = await fetch(programUrl('/gui/?token=') + encodeURIComponent(state.token) +
        '&action=downloadlog', {method: 'POST', credentials: 'same-origin'});
  } catch (e) {
    $('log-lines').textContent = 'Cannot download the log: ' + e.message;
    return;
  }
  // A refusal is no log to save.
  if (!response.ok) {
    $('log-lines').textContent = 'Cannot download the log: HTTP ' + response.status;
    return;
  }
  const blob = await response.blob();
  const link = el('a', {href: URL.createObjectURL(blob), download: 'sync.log'});
  document.body.append(link);
  link.click();
  link.remove();
}

function selectTab(name) {
  state.tab = name;
  for (const button of document.querySelectorAll('#tabs button'))
    button.setAttribute('aria-selected', String(button.dataset.tab === name));
  for (const section of document.querySelectorAll('.tab'))
    section.hidden = section.id !== 'tab-' + name;
  if (name === 'settings') loadSettings();
  if (name === 'log') loadLog();
  refresh();
}

async function showMain() {
  $('firstrun').hidden = true;
  $('tabs').hidden = false;
  try {
    const pause = (await api('pause')).value || {};
    setPaused((pause.sources || []).length > 0);
  } catch (e) { setPaused(false); }
  loadSettings();
  selectTab('folders');
  listen();
}

async function agree(event) {
  event.preventDefault();
  try {
    await api('setlicenseagreed', {value: 'true', username: $('fr-user').value,
      newpwd: $('fr-pass').value});
    // From now on the name and password guard the page: the browser asks.
    location.reload();
  } catch (e) { showError($('fr-error'), 'Cannot save: ' + e.message); }
}

async function start() {
  for (const button of document.querySelectorAll('#tabs button'))
    button.addEventListener('click', () => selectTab(button.dataset.tab));
  $('add-folder').addEventListener('click', () => {
    $('add-form').hidden = false;
    $('add-path').focus();
  });
  $('add-cancel').addEventListener('click', () => {
    $('add-form').hidden = true;
    showError($('add-error'), '');
  });
  $('add-form').addEventListener('submit', addFolder);
  $('settings-form').addEventListener('submit', saveSettings);
  $('firstrun-form').addEventListener('submit', agree);
  $('fd-save').addEventListener('click', saveFolder);
  $('fd-link').addEventListener('click', makeLink);
  $('fd-remove').addEventListener('click', askRemove);
  $('fd-move').addEventListener('click', () => moveFolder(false));
  $('fd-move-yes').addEventListener('click', () => moveFolder(true));
  $('fd-move-no').addEventListener('click', () => {
    $('fd-move-confirm').hidden = true;
    $('fd-move').focus();
  });
  $('fd-remove-yes').addEventListener('click', removeFolder);
  $('fd-remove-no').addEventListener('click', () => {
    $('fd-remove-confirm').hidden = true;
    $('fd-remove').focus();
  });
  $('log-download').addEventListener('click', downloadLog);
  $('log-refresh').addEventListener('click', loadLog);
  $('update-check').addEventListener('click', checkUpdate);
  $('log-filter').addEventListener('input', renderLog);
  $('pause-all').addEventListener('click', async () => {
    // The program's own event may come back before the answer does.
    const target = !state.paused;
    try { await api('setpause', {value: target}); setPaused(target); }
    catch (e) { showNotice('Cannot pause: ' + e.message); }
  });
  try {
    await fetchToken();
    const terms = (await api('licenseagreed')).value || {};
    if (terms.licenseagreed || terms.usertermsagreed) {
      showMain();
    } else {
      $('firstrun').hidden = false;
      $('fr-user').focus();
    }
  } catch (e) {
    showNotice('Cannot reach the program: ' + e.message);
  }
}

start();
