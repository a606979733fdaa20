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

  // One action, its parameters as texts as a form would send them. The
  // reply is the action's JSON, as the web server would answer it.
  async function call(action, params) {
    if (action === 'events') return nextEvents();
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

  window.desktopBridge = {call};
  // From now on the program sends this window its events.
  post('setcallback', 0, {functionname: callbackName}).catch(() => {});
})();
