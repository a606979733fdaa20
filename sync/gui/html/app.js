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
  // The program does not answer (it stopped or restarts).
  lost: false,
  // Access requests waiting for this user, as last read.
  requests: [],
  // The advanced settings as last read, by name.
  advanced: new Map(),
  detailBusy: false,
  // The last progress read of each file in progress of the open detail.
  filePercents: new Map(),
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

// One action to the web server. Parameters go in the body (multipart), so a
// secret never shows in an address, a history or a server log.
async function post(action, params) {
  const body = new FormData();
  for (const [key, value] of Object.entries(params || {})) body.append(key, String(value));
  const url = programUrl('/gui/?token=') + encodeURIComponent(state.token) + '&action=' +
      encodeURIComponent(action) + '&t=' + Date.now();
  return reach(url, {method: 'POST', body, credentials: 'same-origin', cache: 'no-store'});
}

// One request to the program; a program that does not answer is said once,
// a login that no longer holds (it changed, or the browser forgot it)
// reloads the page, so that the browser asks for it again.
async function reach(url, init) {
  let response;
  try {
    response = await fetch(url, init);
  } catch (e) {
    lostProgram();
    throw new Error('the program does not answer');
  }
  if (response.status === 401) {
    location.reload();
    throw new Error('login needed');
  }
  return response;
}

async function webApi(action, params) {
  let response = await post(action, params);
  // A token of an earlier run of the program (it restarted) or of a session
  // that ended: a fresh one, and the action once more.
  if (response.status === 400) {
    await fetchToken();
    response = await post(action, params);
  }
  foundProgram();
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

// The program stopped answering: the page says so once and keeps trying; the
// first answer after takes the notice away.
function lostProgram() {
  if (state.lost) return;
  state.lost = true;
  showNotice('Lost the connection to the program. Trying again…');
}

function foundProgram() {
  if (!state.lost) return;
  state.lost = false;
  showNotice('The program answers again.', true);
}

async function fetchToken() {
  // The desktop window's bridge needs no token.
  if (window.desktopBridge) return;
  const response = await reach(programUrl('/gui/token.html?t=' + Date.now()),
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

// A folder only the user's other devices hold ("My devices" lists it) has
// no card here: nothing of it is on this device.
const onThisDevice = (f) => Number(f.synclevel) !== 0;

function renderFolders() {
  const list = $('folders');
  const here = state.folders.filter(onThisDevice);
  $('no-folders').hidden = here.length !== 0;
  const seen = new Set();
  for (const f of here) {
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
        formatRate(f.down_speed) + ' ↑ ' + formatRate(f.up_speed) +
        (Number(f.synclevel) === 1 ? ' · selected files only' : ''));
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

// How a device is connected: directly or through a relay, and over what.
function connectionText(p) {
  if (!p.isonline) return '—';
  const how = p.direct ? 'direct' : 'relayed';
  return p.transport && p.transport !== 'relay' ? how + ' · ' + p.transport : how;
}

// The rates of each device of each folder, by folder id and device name.
function peerSpeeds(stats) {
  const speeds = new Map();
  for (const s of stats || []) speeds.set(String(s.transfer_id) + '/' + s.name, s.speed || {});
  return speeds;
}

function renderPeers(stats) {
  const speeds = peerSpeeds(stats);
  const data = [];
  for (const f of state.folders) {
    const fid = String(f.folderid || f.id);
    for (const p of f.peers || []) {
      const speed = speeds.get(fid + '/' + p.name) || {};
      data.push({fid, folder: String(f.name || ''), id: String(p.id || ''),
        name: String(p.name || p.id || ''), connection: connectionText(p), online: !!p.isonline,
        down: formatRate(speed.down || 0), up: formatRate(speed.up || 0)});
    }
  }
  const body = $('peers');
  const key = JSON.stringify(data);
  $('no-peers').hidden = data.length !== 0;
  // Rebuilt only when something changed, so a button keeps its focus.
  if (body.dataset.key === key) return;
  body.dataset.key = key;
  body.replaceChildren(...data.map((d) => el('tr', {'class': 'peer'},
      el('td', {'class': 'peer-name'}, d.name),
      el('td', {}, d.folder),
      el('td', {'class': 'peer-connection'}, d.connection),
      el('td', {'class': 'peer-status'}, d.online ? 'online' : 'offline'),
      el('td', {}, d.down),
      el('td', {}, d.up),
      el('td', {}, d.online ? '' : el('button', {'type': 'button', 'class': 'forget-peer',
        'aria-label': 'Forget ' + d.name + ' in ' + d.folder,
        'onclick': () => forgetPeer(d.fid, d.id, d.name)}, 'Forget')))));
}

// An offline device is forgotten by this folder; it is met again if it
// comes back with the folder's secret.
async function forgetPeer(folderId, peerId, name) {
  try {
    await api('removepeer', {id: folderId, peerid: peerId});
    showError($('peers-error'), '');
    showNotice(name + ' was forgotten.', true);
  } catch (e) { showError($('peers-error'), 'Cannot forget ' + name + ': ' + e.message); }
  refresh();
}

// The device at a glance: devices online (each counted once, whatever its
// folders), the rates, and the folders that cannot run.
function renderTotals(speed) {
  const online = new Set();
  let failing = 0;
  for (const f of state.folders) {
    for (const p of f.peers || []) if (p.isonline) online.add(String(p.id || p.name));
    if (f.stopped || Number(f.error) || (f.errors || []).length) ++failing;
  }
  const parts = [online.size + (online.size === 1 ? ' device' : ' devices') + ' online',
    '↓ ' + formatRate(speed.downspeed) + ' ↑ ' + formatRate(speed.upspeed)];
  if (failing) parts.push(failing + (failing === 1 ? ' folder' : ' folders') + ' in error');
  setText($('totals'), parts.join(' · '));
}

// Access requests of links that ask the owner first.
async function refreshRequests() {
  let list;
  try { list = (await api('getpendingrequests')).value; } catch (e) { return; }
  state.requests = Array.isArray(list) ? list : [];
  const count = state.requests.length;
  const badge = $('requests-badge');
  badge.hidden = count === 0;
  setText(badge, count === 1 ? '1 access request' : count + ' access requests');
  renderRequests();
}

function renderRequests() {
  const list = $('requests');
  $('requests-panel').hidden = state.requests.length === 0;
  const key = JSON.stringify(state.requests);
  if (list.dataset.key === key) return;
  list.dataset.key = key;
  list.replaceChildren(...state.requests.map((r) => {
    const identity = r.user_identity || {};
    const folder = state.folders.find((f) => String(f.folderid || f.id) === String(r.id));
    const who = String(identity.username || 'Someone');
    const level = Number(r.access_level) === 3 ? 3 : 2;
    const what = folder ? '"' + String(folder.name || folder.path || '') + '"' : 'a folder';
    return el('li', {'class': 'request'},
        el('p', {'class': 'request-text'}, who + (r.ip ? ' (' + String(r.ip) + ')' : '') +
            ' asks for ' + (level === 3 ? 'read and write' : 'read only') + ' access to ' +
            what + '.'),
        el('p', {'class': 'muted request-fingerprint'},
            'Fingerprint: ' + String(identity.fingerprint || '')),
        el('div', {'class': 'row'},
            el('button', {'type': 'button', 'class': 'grant', 'aria-label': 'Grant ' + who,
              'onclick': () => answerRequest(r, level)}, 'Grant'),
            el('button', {'type': 'button', 'class': 'refuse', 'aria-label': 'Refuse ' + who,
              'onclick': () => answerRequest(r, 1)}, 'Refuse')));
  }));
}

// 1 refuses; the level asked for grants it.
async function answerRequest(request, status) {
  const identity = request.user_identity || {};
  try {
    await api('setrequeststatus', {folderid: request.id, fingerprint: identity.fingerprint || '',
      status});
    showError($('requests-error'), '');
    showNotice(status === 1 ? 'Access refused.' : 'Access granted.', true);
  } catch (e) { showError($('requests-error'), 'Cannot answer the request: ' + e.message); }
  refresh();
}

// A folder's detail, kept live while its dialog is open.
function detailState(f) {
  const status = folderStatus(f);
  const parts = [status === 'stopped' && state.stopReason ? 'stopped: ' + state.stopReason : status,
    folderProgress(f) + '%',
    formatSize(f.local_size) + ' of ' + formatSize(f.size),
    '↓ ' + formatRate(f.down_speed) + ' ↑ ' + formatRate(f.up_speed)];
  const left = Number(f.queue_download_files) || 0;
  if (left > 0) parts.push(left + (left === 1 ? ' file' : ' files') + ' to receive');
  const sending = Number(f.queue_upload_files) || 0;
  if (sending > 0) parts.push(sending + (sending === 1 ? ' file' : ' files') + ' to send');
  return parts.join(' · ');
}

function listInto(listId, emptyId, items) {
  const list = $(listId);
  // Elements are keyed by their markup: as JSON each is "{}", and a row whose
  // progress or path changed would keep its old text.
  const key = JSON.stringify(items.map((item) => [item.cls || '', item.parts.map(
      (part) => (part instanceof Node ? part.outerHTML || part.textContent : part))]));
  $(emptyId).hidden = items.length !== 0;
  if (list.dataset.key === key) return;
  list.dataset.key = key;
  list.replaceChildren(...items.map((item) => el('li', {'class': item.cls || ''}, ...item.parts)));
}

// An error or warning names its file when the record has one.
function problemItems(f) {
  const items = [];
  for (const [kind, records] of [['Error', f.errors || []], ['Warning', f.warnings || []]]) {
    for (const e of records) {
      const data = e.data || {};
      const text = String(data.description || data.message || e.message || e.description ||
          (data.error ? 'error ' + data.error : (e.error ? 'error ' + e.error : '')));
      const path = String(data.path || data.file || e.path || '');
      const parts = [el('strong', {}, kind + ': '), text];
      if (path) parts.push(' — ', el('code', {'class': 'problem-path'}, path));
      if (data.advice) parts.push(el('span', {'class': 'muted'}, ' ' + String(data.advice)));
      items.push({cls: 'problem', parts});
    }
  }
  return items;
}

const DETAIL_QUEUE_MAX = 50;
const DETAIL_HISTORY_MAX = 20;

// A file's path inside its folder ("/photos/a.jpg"), as the folder's
// listing names it.
function inFolder(f, full) {
  const root = String(f.path || '').replace(/\/+$/, '');
  if (root && full.startsWith(root + '/')) return full.slice(root.length);
  return full.startsWith('/') ? full : '/' + full;
}

async function queuedFiles(f) {
  const fid = String(f.folderid || f.id);
  const online = (f.peers || []).filter((x) => x.isonline).slice(0, 4);
  const answers = await Promise.all(online.map((p) =>
    api('queue', {id: fid, peer: p.id, max: DETAIL_QUEUE_MAX})
        .then((r) => ({p, files: (r.value || {}).files || []}),
            () => ({p, files: []}))));  // the device went meanwhile
  const files = [];
  for (const {p, files: queued} of answers) {
    for (const q of queued) {
      const file = inFolder(f, String(q.file || ''));
      // Until the listing answers, the last progress read: a live update
      // does not blank it.
      files.push({file, size: Number(q.size) || 0, down: q.action === 'down',
        peer: String(p.name || ''),
        percent: state.filePercents.has(file) ? state.filePercents.get(file) : null});
    }
  }
  return files.slice(0, DETAIL_QUEUE_MAX);
}

// Each received file's own progress, read from its folder's listing: asked
// once the files are shown, as a listing may hold many thousand names.
async function fileProgress(f, files) {
  const fid = String(f.folderid || f.id);
  const dirs = new Map();
  for (const q of files.filter((x) => x.down)) {
    const cut = q.file.lastIndexOf('/');
    const dir = cut > 0 ? q.file.slice(0, cut) : '/';
    if (!dirs.has(dir)) dirs.set(dir, new Map());
  }
  await Promise.all(Array.from(dirs).slice(0, 8).map(async ([dir, names]) => {
    try {
      const value = (await api('getfileslist', {folderid: fid, path: dir})).value || {};
      for (const item of value.files || []) names.set(String(item.name), item.progress);
    } catch (e) { /* gone meanwhile */ }
  }));
  const read = files.map((q) => {
    const cut = q.file.lastIndexOf('/');
    const names = dirs.get(cut > 0 ? q.file.slice(0, cut) : '/');
    const progress = names ? Number(names.get(q.file.slice(cut + 1))) : NaN;
    return Object.assign({}, q, {percent: Number.isFinite(progress) ?
      Math.floor(100 * progress) : (q.down ? 0 : null)});
  });
  state.filePercents = new Map(read.map((q) => [q.file, q.percent]));
  return read;
}

function renderQueue(queued) {
  listInto('fd-queue', 'fd-no-queue', queued.map((q) => {
    const parts = [el('span', {'class': 'queue-dir'}, q.down ? '↓ ' : '↑ '),
      el('code', {'class': 'queue-file'}, q.file),
      ' ' + formatSize(q.size) + (q.down ? ' from ' : ' to ') + q.peer];
    if (q.percent !== null) {
      parts.push(' ', el('progress', {'max': '100', 'value': String(q.percent),
        'aria-label': q.file + ' ' + q.percent + '%'}, q.percent + '%'),
      el('span', {'class': 'queue-percent'}, ' ' + q.percent + '%'));
    }
    return {cls: 'queued', parts};
  }));
}

async function refreshDetail() {
  if (state.detailBusy) return;
  const id = state.dialogFolder;
  const f = state.folders.find((x) => String(x.folderid || x.id) === id);
  if (!f) {
    setText($('fd-state'), 'This folder is no longer synced on this device.');
    return;
  }
  state.detailBusy = true;
  try {
    setText($('fd-state'), detailState(f));
    // Asked together: each answer waits only on the program, not on the others.
    const asked = {
      stats: api('getpeersstat').then((r) => r.value || [], () => []),
      queued: queuedFiles(f),
      // Counted in the folder's figures; listed only when there are some (a
      // folder that cannot run has no files to ask about).
      locked: Number(f.locked_files) > 0 ?
        api('getlockedfiles', {id}).then((r) => (r.value || {}).locked_files || [], () => []) :
        Promise.resolve([]),
      history: api('history', {length: 500}).then((r) => r.value || [], () => []),
    };
    // The files in progress first: what the user opened the detail for.
    const queued = await asked.queued;
    const progress = fileProgress(f, queued);
    renderQueue(queued);

    const speeds = peerSpeeds(await asked.stats);
    const rows = (f.peers || []).map((p) => {
      const speed = speeds.get(id + '/' + p.name) || {};
      return [String(p.name || p.id || ''), connectionText(p), p.isonline ? 'online' : 'offline',
        formatRate(speed.down || 0), formatRate(speed.up || 0),
        formatSize(Number(p.updiff) || 0)];
    });
    const body = $('fd-peers');
    const key = JSON.stringify(rows);
    $('fd-no-peers').hidden = rows.length !== 0;
    if (body.dataset.key !== key) {
      body.dataset.key = key;
      body.replaceChildren(...rows.map((cells) => el('tr', {'class': 'detail-peer'},
          ...cells.map((text) => el('td', {}, text)))));
    }

    renderQueue(await progress);

    listInto('fd-problems', 'fd-no-problems', problemItems(f));

    const locked = await asked.locked;
    listInto('fd-locked', 'fd-no-locked', locked.map((l) => ({cls: 'locked',
      parts: [el('code', {}, String(l.path || '')),
        Number(l.lock) === 2 ? ' (cannot be written)' : ' (cannot be read)']})));

    const events = await asked.history;
    const mine = events.filter((e) => e.folder && String(e.folder.id) === id)
        .slice(0, DETAIL_HISTORY_MAX);
    listInto('fd-history', 'fd-no-history', mine.map((e) => ({cls: 'event',
      parts: [el('time', {}, new Date(Number(e.timestamp) * 1000).toLocaleString()), ' ',
        String(e.msg || '') + (e.peer && e.peer.name ? ' (' + String(e.peer.name) + ')' : '')]})));

    const files = Number(f.archive_files) || 0;
    // The program counts its archive when it looks after it, not at each change.
    setText($('fd-archive'), 'At its last check the archive held ' + files +
        (files === 1 ? ' file' : ' files') + ' (' + formatSize(f.archive_size) + ').');
  } finally {
    state.detailBusy = false;
  }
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
    renderTotals(v.speed || v);
    await refreshRequests();
    if ($('folder-dialog').open) refreshDetail();
    if (state.tab === 'mydevices') refreshMyDevices();
  } catch (e) {
    if (!state.lost) showNotice('Cannot reach the program: ' + e.message);
  }
  // Every second while something moves; at rest the events wake the page,
  // and a slower look catches what no event tells.
  const busy = state.folders.some((f) => {
    const status = folderStatus(f);
    return status === 'syncing' || status === 'indexing' || status === 'loading' ||
        Number(f.up_speed) > 0 || Number(f.down_speed) > 0;
  });
  state.refreshTimer = setTimeout(refresh,
      document.hidden ? 10000 : (busy || state.lost ? 1000 : 5000));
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
    case 0: case 1: case 2: takeDrag(Number(id), value.value || {}); break;
    case 3: setPaused(Boolean(value.value)); break;
    case 4: offerLink(value.value); break;
    case 42: offerFolder(value.value); break;
    case 12: showNotice(String(value.value || '')); break;
    case 56: $('device-name').textContent = String(value.value || ''); break;
    default: break;
  }
}

// What the desktop window hands the page. A link opened with the program
// joins its folder once the user says where it goes on this device.
function offerLink(link) {
  if (typeof link !== 'string' || !link) return;
  if (state.tab !== 'folders') selectTab('folders');
  showError($('add-error'), '');
  $('add-secret').value = link;
  $('add-form').hidden = false;
  $('add-path').focus();
}

// A folder of this device to add as a new synced folder, the user
// confirming it.
function offerFolder(path) {
  if (typeof path !== 'string' || !path) return;
  if (state.tab !== 'folders') selectTab('folders');
  showError($('add-error'), '');
  $('add-path').value = path;
  $('add-secret').value = '';
  $('add-form').hidden = false;
  $('add-submit').focus();
}

// Files and folders dragged onto the window (0 entered, 1 left, 2 dropped):
// one folder becomes a new synced folder, anything else is sent by link;
// either waits for the user's click.
function takeDrag(kind, value) {
  document.body.classList.toggle('drop-target', kind === 0);
  if (kind !== 2) return;
  const texts = (list) => (Array.isArray(list) ? list : []).filter((p) => typeof p === 'string');
  const folders = texts(value.folders);
  const files = texts(value.files);
  if (folders.length === 1 && files.length === 0) {
    offerFolder(folders[0]);
    return;
  }
  if (folders.length + files.length === 0) return;
  if (state.tab !== 'folders') selectTab('folders');
  showError($('send-error'), '');
  $('send-result').hidden = true;
  $('send-paths').value = folders.concat(files).join('\n');
  $('send-form').hidden = false;
  $('send-submit').focus();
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
  state.filePercents = new Map();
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
  showFolderLevel(f);
  showError($('fd-error'), '');
  // The detail's lists fill while the preferences are read; the form is
  // shown once it holds the folder's own values.
  refreshDetail();
  try {
    const [prefReply, hostsReply] = await Promise.all([api('folderpref', {id}),
      api('knownhosts', {id})]);
    const prefs = prefReply.value || {};
    $('fd-relay').checked = Boolean(prefs.relay);
    $('fd-tracker').checked = Boolean(prefs.usetracker);
    $('fd-lan').checked = Boolean(prefs.searchlan);
    $('fd-trash').checked = Boolean(prefs.deletetotrash);
    $('fd-usehosts').checked = Boolean(prefs.usehosts);
    const hosts = hostsReply.value || [];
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
      timelimit: $('fd-link-time').value, permissions: $('fd-link-access').value,
      askapproval: $('fd-link-approval').checked ? 2 : 0});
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

// Sending files by link: a sending job of the chosen paths, committed for
// its link.
async function sendFiles(event) {
  event.preventDefault();
  showError($('send-error'), '');
  $('send-result').hidden = true;
  const paths = $('send-paths').value.split('\n').map((p) => p.trim()).filter((p) => p);
  try {
    const id = ((await api('addmasterjob')).value || {}).id;
    if (!id) throw new Error('no job was made');
    const refused = [];
    for (const path of paths) {
      const added = ((await api('addpathtojob', {id, path})).value || {}).result;
      if (!added) refused.push(path);
    }
    if (refused.length) {
      await api('removejob', {id});
      throw new Error('cannot send ' + refused.join(', '));
    }
    const link = ((await api('commitmasterjob', {id})).value || {}).link || '';
    if (!link) throw new Error('the job has no link');
    $('send-link').value = link;
    $('send-result').hidden = false;
    const files = ((await api('getsharedfiles', {id})).value || {}).files || [];
    $('send-files-list').textContent = files.length ? 'Sending: ' + files.join(', ') : '';
  } catch (e) { showError($('send-error'), 'Cannot make a link: ' + e.message); }
}

async function copySendLink() {
  const link = $('send-link').value;
  try {
    await navigator.clipboard.writeText(link);
    showNotice('Link copied', true);
  } catch (e) {
    // No clipboard without a secure page: the text is selected to copy.
    $('send-link').select();
    showNotice('Select and copy the link', true);
  }
}

async function openReceive() {
  $('receive-form').hidden = false;
  try {
    if (!$('receive-path').value)
      $('receive-path').value = ((await api('filejobpath')).value || {}).path || '';
  } catch (e) { /* the user types one */ }
  $('receive-link').focus();
}

async function receiveFiles(event) {
  event.preventDefault();
  showError($('receive-error'), '');
  try {
    const value = (await api('addslavejob', {link: $('receive-link').value.trim(),
      path: $('receive-path').value.trim()})).value || {};
    if (!value.id) throw new Error('no job was made');
    state.receiveJob = value.id;
    $('receive-status').textContent = 'Receiving…';
    watchReceive();
  } catch (e) { showError($('receive-error'), 'Cannot receive: ' + e.message); }
}

async function watchReceive() {
  const id = state.receiveJob;
  if (!id) return;
  try {
    const files = ((await api('getsharedfiles', {id})).value || {}).files || [];
    const list = $('receive-list');
    list.replaceChildren(...files.map((name) => el('li', {}, name)));
    if (files.length) $('receive-status').textContent = 'Downloading ' + files.length +
        (files.length === 1 ? ' item' : ' items');
  } catch (e) { $('receive-status').textContent = e.message; return; }
  setTimeout(watchReceive, 1000);
}

async function loadSettings() {
  try {
    const v = (await api('settings')).value || {};
    state.settings = v;
    // A reply that comes while the user edits the form (a second load, on a
    // slow machine) must not take back what was typed.
    if (!state.settingsEdited) {
      $('set-name').value = v.devicename || '';
      $('set-port').value = v.listeningport || 0;
      // 0 is how the program keeps "no limit".
      $('set-dl').value = Number(v.dlrate) > 0 ? v.dlrate : '';
      $('set-ul').value = Number(v.ulrate) > 0 ? v.ulrate : '';
      $('set-debug').checked = Boolean(v.debug_logging);
    }
    $('device-name').textContent = v.devicename || '';
    $('cr-config').hidden = !v.userpass_config;
    $('cr-submit').disabled = Boolean(v.userpass_config);
  } catch (e) { showError($('set-error'), 'Cannot read the settings: ' + e.message); }
}

// A rate limit as the program takes it: a positive number of kB/s, or -1
// for none.
function rateParam(text, what) {
  const value = text.trim();
  if (value === '' || value === '0') return '-1';
  if (!/^[0-9]+$/.test(value)) throw new Error('the ' + what + ' limit must be a whole number of kB/s');
  return value;
}

async function saveSettings(event) {
  event.preventDefault();
  const port = $('set-port').value.trim();
  try {
    const params = {
      devicename: $('set-name').value, listeningport: port,
      dlrate: rateParam($('set-dl').value, 'download'),
      ulrate: rateParam($('set-ul').value, 'upload'), debug_logging: $('set-debug').checked,
    };
    await api('setsettings', params);
    // What the program kept is shown again, refusals included.
    state.settingsEdited = false;
    await loadSettings();
    // The program keeps its port when it refuses the new one, and says nothing.
    const kept = String((state.settings || {}).listeningport);
    if (port !== '' && kept !== String(Number(port))) {
      showError($('set-error'), 'The listening port stays ' + kept + ': a port must be 0 (any) ' +
          'or from 1025 to 65535.');
      return;
    }
    showError($('set-error'), '');
    showNotice('Settings saved.', true);
  } catch (e) { showError($('set-error'), 'Cannot save the settings: ' + e.message); }
}

const PASSWORD_MASK = /^\*+$/;

async function loadProxy() {
  try {
    const v = (await api('proxysettings')).value || {};
    $('px-type').value = String(Number(v.type) || 0);
    $('px-addr').value = v.addr || '';
    $('px-port').value = Number(v.port) > 0 ? v.port : '';
    $('px-auth').checked = Boolean(v.need_auth);
    $('px-user').value = v.username || '';
    // The program shows that a password is set, never the password.
    $('px-pass').value = '';
    $('px-pass').placeholder = v.password ? 'set (empty: unchanged)' : 'none';
    $('px-resolve').checked = Boolean(v.proxy_resolve_hostnames);
  } catch (e) { showError($('px-error'), 'Cannot read the proxy settings: ' + e.message); }
}

async function saveProxy(event) {
  event.preventDefault();
  const port = $('px-port').value.trim();
  const type = $('px-type').value;
  if (type !== '0' && (!$('px-addr').value.trim() || !/^[0-9]+$/.test(port) ||
      Number(port) < 1 || Number(port) > 65535)) {
    showError($('px-error'), 'Cannot save the proxy: give its host and a port from 1 to 65535.');
    return;
  }
  const params = {type, addr: $('px-addr').value.trim(), username: $('px-user').value,
    need_auth: $('px-auth').checked, proxy_resolve_hostnames: $('px-resolve').checked};
  if (port) params.port = port;
  if ($('px-pass').value && !PASSWORD_MASK.test($('px-pass').value))
    params.password = $('px-pass').value;
  try {
    await api('setproxysettings', params);
    showError($('px-error'), '');
    showNotice('Proxy saved.', true);
    loadProxy();
  } catch (e) { showError($('px-error'), 'Cannot save the proxy: ' + e.message); }
}

// The answer of a login change is a code in "value": 0 when it changed.
async function saveCredentials(event) {
  event.preventDefault();
  const user = $('cr-user').value.trim();
  if (!user) {
    showError($('cr-error'), 'Cannot change the login: give a user name.');
    return;
  }
  try {
    await api('setcredentials', {username: user, oldpwd: $('cr-old').value,
      newpwd: $('cr-new').value});
    $('cr-old').value = '';
    $('cr-new').value = '';
    showError($('cr-error'), '');
    // The browser still sends the old login: the next request asks for
    // the new one.
    showNotice('Login changed: sign in with the new one.', false);
    setTimeout(() => location.reload(), 1500);
  } catch (e) { showError($('cr-error'), 'Cannot change the login: ' + e.message); }
}

function advancedValueText(entry) {
  const value = entry.value;
  if (value !== null && typeof value === 'object')
    return JSON.stringify(Object.values(value)[0] || []);
  return String(value);
}

async function loadAdvanced() {
  let list;
  try { list = (await api('advancedsettings')).value || []; } catch (e) {
    showError($('adv-error'), 'Cannot read the advanced settings: ' + e.message);
    return;
  }
  state.advanced = new Map(list.map((entry) => [String(entry.name), entry]));
  const rows = $('adv-rows');
  rows.replaceChildren(...list.map((entry) => {
    const name = String(entry.name);
    const kind = String(entry.type || '');
    let input;
    if (typeof entry.value === 'boolean') {
      input = el('input', {'type': 'checkbox', 'class': 'adv-value', 'aria-label': name});
      input.checked = entry.value;
      input.addEventListener('change', () => setAdvanced(name, input.checked ? 'true' : 'false'));
    } else {
      input = el('input', {'class': 'adv-value', 'aria-label': name, 'autocomplete': 'off',
        'spellcheck': 'false'});
      input.value = advancedValueText(entry);
      input.addEventListener('change', () => setAdvanced(name, input.value));
      input.readOnly = kind === 'stringList';
    }
    const fallback = entry.default_value;
    return el('tr', {'class': 'adv-row', 'data-name': name},
        el('td', {}, el('code', {}, name)), el('td', {'class': 'muted'}, kind),
        el('td', {}, input),
        el('td', {'class': 'muted'}, fallback !== null && typeof fallback === 'object' ?
          JSON.stringify(Object.values(fallback)[0] || []) : String(fallback)));
  }));
}

// One setting at a time; a value the program refuses, or takes and then
// keeps the old one, is said by name.
async function setAdvanced(name, text) {
  const before = state.advanced.get(name);
  try {
    await api('setadvancedsettings', {[name]: text});
    await loadAdvanced();
    const after = state.advanced.get(name);
    if (after && before && advancedValueText(after) === advancedValueText(before) &&
        advancedValueText(after) !== text) {
      showError($('adv-error'), 'The program refused "' + text + '" for ' + name + ': it keeps ' +
          advancedValueText(after) + '.');
      return;
    }
    showError($('adv-error'), '');
    showNotice(name + ' saved.', true);
  } catch (e) {
    showError($('adv-error'), 'The program refused "' + text + '" for ' + name + ': ' +
        e.message + '.');
    loadAdvanced();
  }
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
  // The desktop window has no web server to download from: the program
  // saves the log in the user's download folder itself.
  if (window.desktopBridge) {
    try {
      const saved = ((await api('downloadlog')).value || {}).path || '';
      showNotice('The log was saved as ' + saved, true);
    } catch (e) {
      $('log-lines').textContent = 'Cannot download the log: ' + e.message;
    }
    return;
  }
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
  if (name === 'settings') {
    loadSettings();
    loadProxy();
    loadAdvanced();
  }
  if (name === 'log') loadLog();
  if (name === 'mydevices') loadMyDevices();
  refresh();
}

async function showMain() {
  $('firstrun').hidden = true;
  $('tabs').hidden = false;
  // The folders first: the rest answers beside them.
  selectTab('folders');
  api('pause').then((reply) => setPaused(((reply.value || {}).sources || []).length > 0),
      () => setPaused(false));
  loadSettings();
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

// The desktop's windows of their own: an error of a desktop action by its
// code ("error/<code>", with the folder and file it was about), or one
// folder's sharing ("share/<folder id>").
const ROUTE_ERRORS = {
  401: 'Only a folder can be shared: this is not one.',
  403: 'The folder is still being added. Share it once it is ready.',
  404: 'This is in none of your synced folders.',
  405: 'The folder has no such file.',
  406: 'No device that has this file is online now.',
  407: 'The folder is not active.',
  408: 'The folder is paused. Resume it to get the file.',
  409: 'The folder syncs all its files already.',
  410: 'This file belongs to no synced folder.',
  412: 'None of these exists any more.',
};

function showRouteError(code, parameter) {
  const close = el('button', {type: 'button', id: 'route-close'}, 'Close');
  close.addEventListener('click', () => window.desktopBridge.close());
  const lines = [el('h2', {}, 'This cannot be done'),
    el('p', {id: 'route-text'}, ROUTE_ERRORS[code] || 'The program answered ' + code + '.')];
  // The names are the user's own: shown as text.
  if (typeof parameter.folder === 'string' && parameter.folder)
    lines.push(el('p', {'class': 'muted', id: 'route-folder'}, 'Folder: ' + parameter.folder));
  if (typeof parameter.file === 'string' && parameter.file)
    lines.push(el('p', {'class': 'muted', id: 'route-file'}, 'File: ' + parameter.file));
  const box = el('section', {id: 'route-error', 'class': 'panel', role: 'alert'}, ...lines,
      el('div', {'class': 'row'}, close));
  for (const child of [...document.body.children])
    if (child.tagName !== 'SCRIPT') child.hidden = true;
  document.body.append(box);
  close.focus();
}

// The folder's dialog once the folder list has it.
function openFolderWhenListed(id, tries) {
  if (state.folders.some((f) => String(f.folderid || f.id) === id)) {
    openFolder(id);
    return;
  }
  if (tries > 0) setTimeout(() => openFolderWhenListed(id, tries - 1), 250);
}

async function start() {
  const parameter = window.desktopBridge ? await window.desktopBridge.parameter() : {};
  const route = typeof parameter.route === 'string' ? parameter.route : '';
  const error = /^error\/(\d+)$/.exec(route);
  if (error) {
    showRouteError(Number(error[1]), parameter);
    return;
  }
  const share = /^share\/(\d+)$/.exec(route);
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
  $('send-files').addEventListener('click', () => {
    $('send-form').hidden = false;
    $('send-paths').focus();
  });
  $('send-cancel').addEventListener('click', () => { $('send-form').hidden = true; });
  $('send-form').addEventListener('submit', sendFiles);
  $('send-copy').addEventListener('click', copySendLink);
  $('receive-open').addEventListener('click', openReceive);
  $('receive-cancel').addEventListener('click', () => { $('receive-form').hidden = true; });
  $('receive-form').addEventListener('submit', receiveFiles);
  $('settings-form').addEventListener('submit', saveSettings);
  $('settings-form').addEventListener('input', () => { state.settingsEdited = true; });
  $('proxy-form').addEventListener('submit', saveProxy);
  $('cred-form').addEventListener('submit', saveCredentials);
  $('requests-badge').addEventListener('click', () => selectTab('peers'));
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
      if (share) openFolderWhenListed(share[1], 40);
    } else {
      $('firstrun').hidden = false;
      $('fr-user').focus();
    }
  } catch (e) {
    showNotice('Cannot reach the program: ' + e.message);
  }
}

start();
