// A DOM probe for the desktop's windows of their own: in a window that shows
// an error route it writes what the page shows to the program's log, and
// names the window after it for the test to find.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const raw = (text) => window.webkit.messageHandlers.jsToNativeHandler.postMessage({i: 0,
      m: 'callapi', t: 0, args: {type: 4, action: 'log', params: JSON.stringify({value: text}),
      async: false}}).catch(() => {});
  let told = false;
  const look = () => {
    const box = $('route-error');
    if (!box || told) return;
    told = true;
    const text = (id) => ($(id) ? $(id).textContent : '');
    raw('page route text=' + text('route-text') + ' | ' + text('route-folder') + ' | ' +
        text('route-file') + ' | markup=' + String(box.querySelector('b') !== null) +
        ' focus=' + (document.activeElement || {}).id +
        ' main=' + String(!$('tabs') || !$('tabs').hidden));
    document.title = 'route-error-shown';
  };
  setInterval(look, 250);
})();
