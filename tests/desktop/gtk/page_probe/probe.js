// A DOM probe for the shipped pages inside the desktop window: it adds the
// folder the test writes in place of FOLDER (through the page's own form, as
// a user would), switches start at login on, asks for a newer version, and
// writes what the page shows to the program's log whenever that changes.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const folder = FOLDER;
  let added = false;
  let autostart = false;
  let askedUpdate = false;
  let sawPause = false;
  let last = '';
  let heardEarlyLink = false;
  let openedLog = false;
  let savedLog = false;
  let offered = '';
  // A link's "f" only: the rest of a link is a secret.
  const linkName = (link) => {
    const f = /[#&?]f=([^&]*)/.exec(link || '');
    return f ? f[1] : 'none';
  };
  const baseNames = (text) => text.split('\n').filter((p) => p).map((p) => p.split('/').pop())
      .join(',');
  const report = () => {
    if (!window.desktopBridge) return;
    const tabs = $('tabs');
    // The link the program was started with opens the page's add form with
    // the link filled in, the path for the user to give.
    const offer = $('add-form').hidden ? '' : linkName($('add-secret').value);
    if (offer !== offered) {
      offered = offer;
      if (offer !== 'none' && offer !== '')
        raw('page offer f=' + offer + ' focus=' + (document.activeElement || {}).id);
    }
    // The folder is added once the page took the start's link.
    if (tabs && !tabs.hidden && folder && !added && heardEarlyLink && offer === 'early') {
      added = true;
      $('add-folder').click();
      $('add-path').value = folder;
      $('add-secret').value = '';
      $('add-form').requestSubmit();
    }
    // Once the folder shows, start at login is switched on through the
    // page's own action, and read back.
    if (added && !autostart && document.querySelector('#folders .folder-name')) {
      autostart = true;
      window.desktopBridge.call('setsettings', {autostart: 'true', check_update: 'true'})
          .then(() => window.desktopBridge.call('settings'))
          .then((reply) => raw('page autostart=' + String((reply.value || {}).autostart) +
              ' check_update=' + String((reply.value || {}).check_update)))
          .catch((e) => raw('page autostart failed: ' + e.message));
    }
    const pause = $('pause-all');
    // Once the tray paused and resumed syncing (the test's cue, a while
    // after the start), the settings' update check, as the user clicks it.
    if (pause.textContent === 'Resume syncing') sawPause = true;
    if (sawPause && !askedUpdate && pause.textContent === 'Pause syncing') {
      askedUpdate = true;
      $('update-check').click();
    }
    // Once the update offer shows, the log tab, and its download.
    if (askedUpdate && !openedLog && /available/.test($('update-result').textContent)) {
      openedLog = true;
      document.querySelector('#tabs button[data-tab="log"]').click();
    }
    if (openedLog && !savedLog && /^[1-9][0-9]* lines/.test($('log-count').textContent)) {
      savedLog = true;
      raw('page log shows ' + $('log-count').textContent.split(' ')[0] + ' lines');
      $('log-download').click();
    }
    const names = [...document.querySelectorAll('#folders .folder-name')].map((n) => n.textContent);
    const notice = $('notice');
    const text = 'main=' + (tabs && !tabs.hidden ? 'shown' : 'hidden') +
        ' pause=' + (pause.hidden ? 'hidden' : pause.textContent.replace(/ /g, '_')) +
        ' folders=' + names.join(',') +
        ' notice=' + (notice.hidden ? '' : notice.textContent.replace(/ /g, '_')) +
        ' update=' + $('update-result').textContent.replace(/ /g, '_') +
        ' send=' + ($('send-form').hidden ? '' : baseNames($('send-paths').value)) +
        ' addpath=' + ($('add-form').hidden ? '' : baseNames($('add-path').value)) +
        ' dragover=' + document.body.classList.contains('drop-target');
    if (text === last) return;
    last = text;
    window.desktopBridge.call('log', {value: 'page ' + text}).catch(() => {});
  };
  const raw = (text) => window.webkit.messageHandlers.jsToNativeHandler.postMessage({i: 0,
      m: 'callapi', t: 0, args: {type: 4, action: 'log', params: JSON.stringify({value: text}),
      async: false}});
  raw('page probe loaded');
  // A link the program hands the page (event 4) is told by its "f" only:
  // the rest of a link is a secret. A drag (events 0 entered, 1 left, 2
  // dropped) is told by the names it carries.
  const heard = window.pnsync && window.pnsync.onCallback;
  if (heard) {
    window.pnsync.onCallback = function (name, params) {
      if (Array.isArray(params) && [0, 1, 2].includes(Number(params[0]))) {
        let lists = {};
        try { lists = JSON.parse(params[1]).value || {}; } catch (e) { lists = {}; }
        const names = (paths) => (paths || []).map((p) => p.split('/').pop()).join(',');
        raw('page drag event=' + params[0] + ' folders=' + names(lists.folders) +
            ' files=' + names(lists.files));
      }
      if (Array.isArray(params) && Number(params[0]) === 4) {
        let link = '';
        try { link = String(JSON.parse(params[1]).value || ''); } catch (e) { link = ''; }
        const f = /[#&?]f=([^&]*)/.exec(link);
        raw('page link f=' + (f ? f[1] : 'none'));
        if (f && f[1] === 'early') heardEarlyLink = true;
      }
      return heard.apply(this, arguments);
    };
  }
  setInterval(() => {
    try { report(); } catch (e) { raw('page probe failed: ' + e); }
  }, 250);
})();
