/*
 * Holds, as raw string literals, the shell page, its style and script, the script for pages shown
 * inside the shell's frame, the tag that loads that script, and two short pages. The shell page
 * lays out a caption, an iframe named view, a control bar and overlays. Its script opens a POST to
 * /shell/events, reads the stream's data: lines as JSON events and redraws from them. It posts
 * clicks, keys, answers and folder requests back under /shell/. The page script runs inside the
 * iframe and passes off-site link clicks and every key press up to lumioLink and lumioKey on the
 * shell window.
 */
#include "platform/framework/shell_page.h"

// The markup the shell script drives by id: caption text goes in title, pages in the view iframe,
// controls in bar, boxes in modal and the end notice in ended. Both overlays start hidden and sit
// inside frame, so a box covers only the window and not the whole tab. The close button only posts
// /shell/close; whether anything closes is up to the program. Stylesheet and script load by
// absolute path from /shell/.
const char* const kShellPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>lumio</title>
<link rel="stylesheet" href="/shell/shell.css">
</head>
<body>
<div id="frame" class="frame">
<div class="caption"><span id="title"></span><button id="close" class="close" title="Close" aria-label="Close">&#x2715;</button></div>
<iframe id="view" name="view" title="Lumio"></iframe>
<div id="bar" class="bar" role="toolbar"></div>
<div id="modal" class="overlay" hidden></div>
<div id="ended" class="overlay" hidden><div class="box" role="alertdialog"><div class="boxcaption">lumio</div>
<p class="message">The program has ended.</p><p class="message">You can close this window.</p></div></div>
</div>
<script src="/shell/shell.js"></script>
</body>
</html>
)html";

// Gives the frame a default size of 800 by 600 that the frame event overrides through inline
// style, and lets the iframe take the height left between caption and bar. Children of the bar are
// placed absolutely, since each control arrives with pixel x, y, width and height. .overlay sets
// display to flex, which would beat the browser's default display none for the hidden attribute;
// the [hidden] rules restore it, and .press[hidden] does the same for the press layer. Folder
// entries get their trailing slash from ::after, so the names stay plain text.
const char* const kShellStyle = R"css(
html, body { margin: 0; height: 100%; background: #3a6ea5; font: 12px "Segoe UI", Tahoma, sans-serif; }
/* Centred where the view has room; where it has not, the frame keeps its size
   and the view scrolls over all of it (auto margins never push it off the top). */
body { display: flex; }
.frame { margin: auto; flex: none; }
.frame { position: relative; width: 800px; height: 600px; box-sizing: border-box; display: flex;
  flex-direction: column; background: #d4d0c8; border: 2px outset #d4d0c8; overflow: hidden; }
.caption { flex: none; height: 22px; display: flex; align-items: center; padding: 0 2px 0 6px; color: #fff;
  font-weight: bold; background: linear-gradient(to right, #0a246a, #a6caf0); user-select: none; }
.caption span { flex: 1; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.caption .close { width: 20px; height: 18px; padding: 0; font-size: 11px; }
iframe { flex: 1; width: 100%; border: 2px inset #d4d0c8; box-sizing: border-box; background: #fff; }
.bar { flex: none; position: relative; height: 48px; border-top: 1px solid #fff; }
.bar > * { position: absolute; box-sizing: border-box; }
button { font: inherit; background: #d4d0c8; border: 2px outset #eee; }
button:active { border-style: inset; }
.static { white-space: nowrap; overflow: hidden; line-height: 14px; }
.static.sunken { border: 1px inset #d4d0c8; padding: 0 2px; background: #d4d0c8; }
.progress { border: 1px inset #d4d0c8; background: #fff; }
.progress .fill { height: 100%; width: 0; background: #0a246a; }
.overlay { position: absolute; inset: 0; display: flex; align-items: center; justify-content: center;
  background: rgba(0, 0, 0, 0.15); }
.overlay[hidden] { display: none; }
.box { min-width: 280px; max-width: 560px; background: #d4d0c8; border: 2px outset #d4d0c8;
  box-shadow: 2px 2px 6px rgba(0, 0, 0, 0.4); }
.boxcaption { height: 20px; line-height: 20px; padding: 0 6px; color: #fff; font-weight: bold;
  background: linear-gradient(to right, #0a246a, #a6caf0); }
.message { margin: 14px 16px; white-space: pre-wrap; }
.buttons { display: flex; justify-content: center; gap: 8px; margin: 10px; }
.buttons button { min-width: 75px; height: 24px; }
.files { width: 520px; }
.files .row { display: flex; align-items: center; gap: 6px; margin: 6px 10px; }
.files .row label { width: 90px; }
.files .row input, .files .row select { flex: 1; font: inherit; }
.files .path { flex: 1; overflow: hidden; white-space: nowrap; text-overflow: ellipsis; }
.files ul { list-style: none; margin: 0 10px; padding: 0; height: 220px; overflow: auto; background: #fff;
  border: 2px inset #d4d0c8; }
.files li { padding: 1px 4px; cursor: default; white-space: nowrap; }
.files li.dir { font-weight: bold; }
.files li.dir::after { content: "/"; }
.files li.selected { background: #0a246a; color: #fff; }
.files .error { color: #a00; margin: 4px 10px; min-height: 14px; white-space: pre-wrap; }
.press { position: absolute; inset: 0; }
.press[hidden] { display: none; }
.popup { position: absolute; overflow: hidden; cursor: default; }
.popup img { position: absolute; }
)css";

// Keeps its state in one closure: the open modal, whether the program ended, the accelerators, and
// text and progress controls by id. listen reconnects 500 ms after a stream ends or fails, and
// shows the end notice after three attempts in a row get no OK response; an attempt that opens
// resets the count. Controls are deduplicated by bar, id, x and y, and the bar grows to each
// control's bottom plus 8 px. A full progress bar is held 250 ms before a lower position shows.
// While a box is open or the program has ended, bar buttons, keys, presses and links send nothing.
const char* const kShellScript = R"js('use strict';
(function () {
  const frame = document.getElementById('frame');
  const view = document.getElementById('view');
  const bar = document.getElementById('bar');
  const modalLayer = document.getElementById('modal');
  let accelerators = [];
  let modal = null;
  let ended = false;
  const texts = {};
  const controlsShown = new Set();
  let progress = null;
  let shownProgress = null;
  let heldProgress = null;
  let holdTimer = null;

  function post(path, params) {
    return fetch(path, {
      method: 'POST', credentials: 'same-origin', cache: 'no-store',
      headers: {'Content-Type': 'application/x-www-form-urlencoded'},
      body: new URLSearchParams(params || {}),
    });
  }
  function postJson(path, params) { return post(path, params).then((r) => r.json()); }
  function make(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // ---- the window ----
  function navigate(path) {
    try { view.contentWindow.location.assign(path); } catch (e) { view.src = path; }
  }
  function addControl(c) {
    let e;
    if (c.kind === 'button') {
      e = make('button', null, c.text);
      e.type = 'button';
      e.addEventListener('click', () => { if (!modal && !ended) post('/shell/command', {id: c.id}); });
    } else if (c.kind === 'static') {
      e = make('div', 'static' + (c.sunken ? ' sunken' : ''), c.text);
      if (c.id !== 65535) texts[c.id] = e;
    } else {
      e = make('div', 'progress');
      e.setAttribute('role', 'progressbar');
      e.appendChild(make('div', 'fill'));
      progress = e;
      if (shownProgress) showProgress(shownProgress);
    }
    e.id = 'control-' + c.id;
    e.dataset.control = c.id;
    Object.assign(e.style, {left: c.x + 'px', top: c.y + 'px', width: c.width + 'px', height: c.height + 'px'});
    bar.appendChild(e);
    bar.style.height = Math.max(parseInt(bar.style.height || '0', 10), c.y + c.height + 8) + 'px';
  }
  function showProgress(p) {
    shownProgress = p;
    if (!progress) return;
    const span = p.upper - p.lower;
    const part = span > 0 ? Math.max(0, Math.min(1, (p.pos - p.lower) / span)) : 0;
    progress.firstChild.style.width = (part * 100) + '%';
    progress.setAttribute('aria-valuemin', p.lower);
    progress.setAttribute('aria-valuemax', p.upper);
    progress.setAttribute('aria-valuenow', p.pos);
  }
  // A bar that was full stays full a moment before it empties, so it is seen.
  function setProgress(p) {
    if (holdTimer) { heldProgress = p; return; }
    const s = shownProgress;
    if (s && p.pos < s.pos && s.pos >= s.upper && s.upper > s.lower) {
      heldProgress = p;
      holdTimer = setTimeout(() => { holdTimer = null; const h = heldProgress; heldProgress = null; if (h) showProgress(h); }, 250);
      return;
    }
    showProgress(p);
  }

  // ---- pop-up windows over the frame (a splash picture) ----
  const popups = new Map();
  const pressLayer = make('div', 'press');
  pressLayer.hidden = true;
  frame.appendChild(pressLayer);
  // While one is up, a press anywhere in the window goes to the program, not to the page.
  frame.addEventListener('mousedown', (e) => {
    if (!popups.size || modal || ended) return;
    e.preventDefault();
    e.stopPropagation();
    post('/shell/mouse', {button: e.button});
  }, true);
  function showPopup(e) {
    let p = popups.get(e.id);
    if (!p) {
      p = make('div', 'popup');
      p.id = 'window-' + e.id;
      popups.set(e.id, p);
      frame.appendChild(p);
    }
    // Places are counted from the frame's outer corner, its border included.
    Object.assign(p.style, {left: (e.x - frame.clientLeft) + 'px', top: (e.y - frame.clientTop) + 'px',
                            width: e.width + 'px', height: e.height + 'px'});
    pressLayer.hidden = false;
  }
  function paintPopup(e) {
    const p = popups.get(e.id);
    if (!p) return;
    const img = make('img');
    img.alt = '';
    img.src = e.src;
    Object.assign(img.style, {left: (e.x - e.srcX) + 'px', top: (e.y - e.srcY) + 'px'});
    p.textContent = '';
    p.appendChild(img);
  }
  function removePopup(e) {
    const p = popups.get(e.id);
    if (p) p.remove();
    popups.delete(e.id);
    pressLayer.hidden = popups.size === 0;
  }

  // ---- keys the window turns into commands ----
  window.lumioKey = function (e) {
    if (modal || ended) return;
    const mods = (e.shiftKey ? 4 : 0) | (e.ctrlKey ? 8 : 0) | (e.altKey ? 16 : 0);
    if (popups.size && e.keyCode > 0 && e.keyCode < 255) {
      e.preventDefault();
      e.stopPropagation();
      post('/shell/key', {vk: e.keyCode, mods: mods});
      return;
    }
    if (!accelerators.some((a) => a.vk === e.keyCode && a.mods === mods)) return;
    e.preventDefault();
    e.stopPropagation();
    post('/shell/key', {vk: e.keyCode, mods: mods});
  };
  window.addEventListener('keydown', window.lumioKey, true);

  // ---- links the page script hands over ----
  window.lumioLink = function (url) {
    if (modal || ended) return;
    postJson('/shell/link', {url: url}).then((r) => {
      if (r.action === 'go') navigate(r.path);
      else if (r.action === 'open') window.open(r.path, '_blank', 'noopener,noreferrer');
    }).catch(() => {});
  };

  view.addEventListener('load', () => {
    let path;
    try { path = view.contentWindow.location.pathname; } catch (e) { return; }
    if (path && path.charAt(0) === '/') post('/shell/loaded', {path: path}).catch(() => {});
  });
  document.getElementById('close').addEventListener('click', () => { if (!ended) post('/shell/close'); });

  // ---- modal boxes ----
  function closeModal() {
    modal = null;
    modalLayer.hidden = true;
    modalLayer.textContent = '';
  }
  function answer(params) {
    if (!modal) return Promise.resolve({});
    return postJson('/shell/answer', Object.assign({id: modal.id}, params)).catch(() => ({}));
  }
  function buttonRow(buttons) {
    const row = make('div', 'buttons');
    for (const [label, action] of buttons) {
      const b = make('button', null, label);
      b.type = 'button';
      b.addEventListener('click', action);
      row.appendChild(b);
    }
    return row;
  }
  function messageBox(e, box) {
    box.setAttribute('role', 'alertdialog');
    box.appendChild(make('p', 'message', e.text));
    const choices = e.buttons === 'yesno' ? [['Yes', 'yes'], ['No', 'no']] : [['OK', 'ok']];
    box.appendChild(buttonRow(choices.map(([label, value]) => [label, () => answer({value: value})])));
  }
  function globMatch(name, patterns) {
    return patterns.split(';').some((p) => {
      p = p.trim();
      if (p === '*.*' || p === '*') return true;
      const re = '^' + p.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.') + '$';
      return new RegExp(re, 'i').test(name);
    });
  }
  function fileDialog(e, box) {
    box.classList.add('files');
    box.setAttribute('role', 'dialog');
    let dir = e.dir;
    let listing = {entries: []};
    const place = make('div', 'row');
    const where = make('span', 'path');
    const up = make('button', null, 'Up');
    up.type = 'button';
    place.append(make('label', null, 'Look in:'), where, up);
    const list = make('ul');
    const nameRow = make('div', 'row');
    const name = make('input');
    name.value = e.fileName;
    name.setAttribute('aria-label', 'File name');
    nameRow.append(make('label', null, 'File name:'), name);
    const typeRow = make('div', 'row');
    const types = make('select');
    types.setAttribute('aria-label', 'Files of type');
    for (const f of e.filters) types.appendChild(make('option', null, f.name));
    typeRow.append(make('label', null, 'Files of type:'), types);
    const error = make('div', 'error');
    const normal = buttonRow([[e.open ? 'Open' : 'Save', () => choose(false)], ['Cancel', () => answer({action: 'cancel'})]]);
    box.append(place, list, nameRow, typeRow, error, normal);

    function show() {
      where.textContent = dir;
      where.title = dir;
      list.textContent = '';
      const patterns = e.filters[types.selectedIndex].patterns;
      for (const entry of listing.entries) {
        if (!entry.dir && !globMatch(entry.name, patterns)) continue;
        const item = make('li', entry.dir ? 'dir' : 'file', entry.name);
        item.addEventListener('click', () => {
          for (const other of list.children) other.classList.remove('selected');
          item.classList.add('selected');
          if (!entry.dir) name.value = entry.name;
        });
        item.addEventListener('dblclick', () => { if (entry.dir) open(dir.replace(/\/$/, '') + '/' + entry.name); else choose(false); });
        list.appendChild(item);
      }
    }
    function open(path) {
      postJson('/shell/files', {id: e.id, dir: path}).then((r) => {
        if (r.error) { error.textContent = r.error; return; }
        error.textContent = '';
        dir = r.dir;
        listing = r;
        show();
      });
    }
    function choose(confirmed) {
      answer({action: 'ok', dir: dir, name: name.value, confirmed: confirmed ? '1' : '0'}).then((r) => {
        if (r.dir) { open(r.dir); name.value = ''; return; }
        if (r.error) { error.textContent = r.error; return; }
        if (r.confirm) {
          error.textContent = r.confirm;
          normal.hidden = true;
          const ask = buttonRow([['Yes', () => choose(true)], ['No', () => { ask.remove(); normal.hidden = false; error.textContent = ''; }]]);
          box.appendChild(ask);
        }
      });
    }
    up.addEventListener('click', () => open(listing.parent || dir));
    types.addEventListener('change', show);
    name.addEventListener('keydown', (k) => { if (k.key === 'Enter') choose(false); });
    open(dir);
    setTimeout(() => name.focus(), 0);
  }
  function showModal(e) {
    modal = e;
    modalLayer.textContent = '';
    const box = make('div', 'box');
    box.setAttribute('aria-modal', 'true');
    box.appendChild(make('div', 'boxcaption', e.caption));
    if (e.kind === 'file') fileDialog(e, box); else messageBox(e, box);
    modalLayer.appendChild(box);
    modalLayer.hidden = false;
    const first = box.querySelector('.buttons button');
    if (first && e.kind !== 'file') first.focus();
  }
  function showEnded() {
    ended = true;
    closeModal();
    document.getElementById('ended').hidden = false;
    for (const b of document.querySelectorAll('button')) b.disabled = true;
  }

  function handle(e) {
    switch (e.t) {
      case 'caption': document.getElementById('title').textContent = e.text; document.title = e.text || 'lumio'; break;
      case 'frame':
        frame.style.width = e.width + 'px';
        frame.style.height = e.height + 'px';
        break;
      case 'control': {
        const key = [e.bar, e.id, e.x, e.y].join(':');
        if (!controlsShown.has(key)) { controlsShown.add(key); addControl(e); }
        break;
      }
      case 'text': if (texts[e.id]) texts[e.id].textContent = e.text; break;
      case 'progress': setProgress(e); break;
      case 'bar': bar.hidden = !e.show; break;
      case 'accel': accelerators = e.keys; break;
      case 'navigate': navigate(e.path); break;
      case 'open': window.open(e.url, '_blank', 'noopener,noreferrer'); break;
      case 'back': view.contentWindow.history.back(); break;
      case 'forward': view.contentWindow.history.forward(); break;
      case 'modal': showModal(e); break;
      case 'modal-closed': if (modal && modal.id === e.id) closeModal(); break;
      case 'popup': showPopup(e); break;
      case 'paint': paintPopup(e); break;
      case 'popup-gone': removePopup(e); break;
      case 'ended': showEnded(); break;
    }
  }

  // The program's events, in order, until it ends.
  async function listen() {
    let failures = 0;
    while (!ended) {
      try {
        const response = await post('/shell/events');
        if (!response.ok || !response.body) throw new Error(String(response.status));
        failures = 0;
        const reader = response.body.getReader();
        const decoder = new TextDecoder();
        let buffer = '';
        for (;;) {
          const {value, done} = await reader.read();
          if (done) break;
          buffer += decoder.decode(value, {stream: true});
          let end;
          while ((end = buffer.indexOf('\n\n')) >= 0) {
            const block = buffer.slice(0, end);
            buffer = buffer.slice(end + 2);
            for (const line of block.split('\n')) {
              if (line.startsWith('data: ')) handle(JSON.parse(line.slice(6)));
            }
          }
        }
      } catch (err) { }
      if (ended) break;
      if (++failures >= 3) { showEnded(); break; }
      await new Promise((r) => setTimeout(r, 500));
    }
  }
  listen();
})();
)js";

// Installs nothing unless the page sits in a frame whose parent defines lumioLink, so a page
// opened on its own behaves as usual. Both listeners use the capture phase; clicks already
// prevented or not made with the main button are left alone. The href is resolved against the
// page's address, so a relative link compares by origin correctly, and an href that does not parse
// is left to the browser. Key presses inside the iframe do not reach the shell window's own
// keydown listener, so each is passed to lumioKey, which sends accelerators, or every key while a
// pop-up is up.
const char* const kPageScript = R"js('use strict';
(function () {
  const shell = window.parent !== window ? window.parent : null;
  if (!shell || !shell.lumioLink) return;
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0) return;
    const a = e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    let url;
    try { url = new URL(a.getAttribute('href'), location.href); } catch (x) { return; }
    // Pages of this folder and code files in it come through the server anyway.
    if (url.origin === location.origin) return;
    e.preventDefault();
    shell.lumioLink(url.href);
  }, true);
  document.addEventListener('keydown', function (e) { shell.lumioKey(e); }, true);
})();
)js";

// A script element for the page script, by absolute path so it loads the same from pages in any
// folder; it ends in a newline.
const char* const kPageScriptTag = "<script src=\"/shell/page.js\"></script>\n";

// A complete page with no script, style or link, so reaching it starts nothing and leads nowhere
// further.
const char* const kAlreadyOpenPage = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>lumio</title></head>
<body><p>The Lumio window is already open.</p><p>This address works once: use the window that opened it.</p></body>
</html>
)html";

// Redirects at once to / with no query, so the next request for / carries no token parameter and
// is judged like any other, by its cookie. The link serves where the refresh is not followed.
const char* const kOpeningPage = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta http-equiv="refresh" content="0;url=/"><title>lumio</title></head>
<body><p><a href="/">Lumio</a></p></body>
</html>
)html";
