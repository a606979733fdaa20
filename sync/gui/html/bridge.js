// The desktop window's way to the program. Inside the desktop program's
// window the page is served by the program itself ("pnsyncui://sync/") and
// has no web server to ask: every action goes through the window's script
// message handler, and the program's events arrive as calls of
// window.pnsync.onCallback. In a browser this file does nothing and the page
// asks the web server.
'use strict';

(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.jsToNativeHandler;
  if (!handler || location.protocol !== 'pnsyncui:') return;

  // The name the program calls back with; events of any other name (an
  // asynchronous action's reply, which this page never asks for) are let go.
  const callbackName = 'pageEvents';
  // Events the page has not taken yet, oldest first: a page busy elsewhere
  // loses the oldest, never grows without bound.
  const maxEvents = 1000;
  const events = [];
  let wake = null;
  let serial = 0;

  const post = (member, kind, args) =>
    handler.postMessage({i: ++serial, m: member, t: kind, args: args});

  window.pnsync = {
    onCallback(name, params) {
      if (name !== callbackName || !Array.isArray(params) || params.length !== 2) return;
      if (events.length >= maxEvents) events.shift();
      events.push({id: Number(params[0]), value: typeof params[1] === 'string' ? params[1] : ''});
      if (wake) {
        const resolve = wake;
        wake = null;
        resolve();
      }
    },
    // Answers come back through the handler's reply: nothing arrives here.
    onResponse() {},
  };

  // As the web server's "events": the events that came since the last ask,
  // waiting for one when none is there.
  async function nextEvents() {
    if (events.length === 0) {
      await new Promise((resolve) => {
        wake = resolve;
        setTimeout(() => {
          if (wake === resolve) wake = null;
          resolve();
        }, 25000);
      });
    }
    return {value: events.splice(0, events.length)};
  }

  // The start-up figures the program's usage statistics take: the page's
  // user agent, that it loaded, and that it showed its first data (the
  // first folder list answered).
  const point = (event) => post('performancestatevent', 0, {event: event}).catch(() => {});
  let firstData = false;

  // One action, its parameters as texts as a form would send them. The
  // reply is the action's JSON, as the web server would answer it.
  async function call(action, params) {
    if (action === 'events') return nextEvents();
    const answered = await callAction(action, params);
    if (action === 'getsyncfolders' && !firstData) {
      firstData = true;
      point(1);
    }
    return answered;
  }

  async function callAction(action, params) {
    const texts = {};
    for (const [key, value] of Object.entries(params || {})) texts[key] = String(value);
    let answer;
    try {
      answer = await post('callapi', 0,
          {type: 4, action: action, params: JSON.stringify(texts), async: false});
    } catch (e) {
      // A refusal of the program's: its reason is the message.
      throw new Error(e && e.message ? e.message : String(e));
    }
    if (typeof answer !== 'string' || answer === '') return {};
    try { return JSON.parse(answer); } catch (e) { return {error: answer}; }
  }

  // The window's parameter (JSON, empty for the main window): which route a
  // window of its own shows.
  async function parameter() {
    let text = '';
    try { text = String(await post('parameter', 2, {})); } catch (e) { text = ''; }
    try {
      const value = text ? JSON.parse(text) : {};
      return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
    } catch (e) { return {}; }
  }
  // A window of its own closes as a page closes its window (the bridge's
  // "closewindow" takes no page object, and every call of this page has one).
  const close = () => window.close();

  window.desktopBridge = {call, parameter, close};
  // From now on the program sends this window its events.
  post('setcallback', 0, {functionname: callbackName}).catch(() => {});
  post('performancestatsetua', 0, {ua: navigator.userAgent}).catch(() => {});
  if (document.readyState === 'complete') point(0);
  else window.addEventListener('load', () => point(0), {once: true});
})();
