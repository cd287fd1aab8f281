'use strict';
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
      e.control = c;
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
  // A text longer than its field wraps, taller where the bar has room and in a
  // smaller font where it has not, so that all of it can be read.
  const kSmallestFont = 8;
  function fitText(e) {
    const c = e.control;
    e.classList.remove('wrapped');
    Object.assign(e.style, {top: c.y + 'px', height: c.height + 'px', fontSize: ''});
    if (e.scrollWidth <= e.clientWidth) return;
    e.classList.add('wrapped');
    e.style.height = 'auto';
    const room = bar.clientHeight - 2;
    for (let size = parseFloat(getComputedStyle(e).fontSize); e.offsetHeight > room && size > kSmallestFont; --size) {
      e.style.fontSize = (size - 1) + 'px';
    }
    const height = Math.max(c.height, Math.min(e.offsetHeight, room));
    const top = Math.min(Math.max(1, c.y + (c.height - height) / 2), bar.clientHeight - height - 1);
    Object.assign(e.style, {top: top + 'px', height: height + 'px'});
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
    if (modal || ended || waiting) return;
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
    if (modal || ended || waiting) return;
    postJson('/shell/link', {url: url}).then((r) => {
      if (r.action === 'go') navigate(r.path);
      else if (r.action === 'open') window.open(r.path, '_blank', 'noopener,noreferrer');
    }).catch(() => {});
  };

  // ---- Back and Forward go through the view's own pages only: where the
  // address was opened in a tab by hand, the sites before it are the user's ----
  const viewHistory = {depth: -1, length: 0, url: ''};
  // Without the Navigation API: each page of the view is stamped with its depth.
  function noteViewEntry(w) {
    if (w.navigation) return;
    const state = w.history.state;
    if (state && typeof state.lumioDepth === 'number') {
      viewHistory.depth = state.lumioDepth;
    } else {
      // A new page, unless it took the place of the one shown (same address, no more entries).
      const replaced = viewHistory.depth >= 0 && w.history.length === viewHistory.length &&
                       w.location.href === viewHistory.url;
      if (!replaced) viewHistory.depth += 1;
      w.history.replaceState({lumioDepth: viewHistory.depth}, '');
    }
    viewHistory.length = w.history.length;
    viewHistory.url = w.location.href;
  }
  function settle(result) {
    result.committed.catch(() => {});
    result.finished.catch(() => {});
  }
  function goBack() {
    const w = view.contentWindow;
    if (w.navigation) {
      if (w.navigation.canGoBack) settle(w.navigation.back());
    } else if (viewHistory.depth > 0) {
      viewHistory.depth -= 1;  // a second Back before this one lands stops at the first page
      w.history.back();
    }
  }
  function goForward() {
    const w = view.contentWindow;
    if (!w.navigation) w.history.forward();
    else if (w.navigation.canGoForward) settle(w.navigation.forward());
  }

  view.addEventListener('load', () => {
    if (waiting) return;  // the page of a tab that no longer has the window
    if (boxAfterPage) {
      boxAfterPage = false;
      if (modal) renderModal(modal);
    }
    let path;
    try { path = view.contentWindow.location.pathname; } catch (e) { return; }
    noteViewEntry(view.contentWindow);
    if (path && path.charAt(0) === '/') post('/shell/loaded', {path: path}).catch(() => {});
  });
  document.getElementById('close').addEventListener('click', () => { if (!ended) post('/shell/close'); });

  // ---- the window taken by another tab: this one waits, still listening, and
  // takes the window back when that tab is closed. Past a few such tabs, the
  // one that waited longest is let go: it no longer listens, and only asks
  // now and then whether the program still runs ----
  let waiting = false;
  let letGo = false;
  const windowParts = [document.querySelector('.caption'), view, bar];
  function showReplaced(e) {
    setBusy(false);
    document.getElementById('elsewhere-waits').hidden = !e.waits;
    document.getElementById('elsewhere-close').hidden = e.waits;
    waiting = true;
    letGo = !e.waits;
    closeModal();
    for (const part of windowParts) part.inert = true;
    document.getElementById('elsewhere').hidden = false;
    if (letGo) for (const b of document.querySelectorAll('button')) b.disabled = true;
  }
  async function watchTheProgram() {
    let failures = 0;
    while (!ended) {
      await new Promise((r) => setTimeout(r, failures ? 500 : 2000));
      try {
        const response = await post('/shell/alive');
        if (!response.ok) throw new Error(String(response.status));
        failures = 0;
      } catch (err) {
        if (++failures >= 3) showEnded();
      }
    }
  }
  // The state as it stands follows, the open box and pop-up windows included.
  function resume() {
    waiting = false;
    for (const id of [...popups.keys()]) removePopup({id: id});
    for (const part of windowParts) part.inert = false;
    document.getElementById('elsewhere').hidden = true;
  }

  // ---- leaving the page while the program works or asks: the browser asks
  // first, since the program ends once its window is gone ----
  let busy = false;
  let busyTimer = null;
  function setBusy(on) {
    clearTimeout(busyTimer);
    busy = false;
    // Work that ends at once is not worth the question.
    busyTimer = on ? setTimeout(() => { busy = true; }, 300) : null;
  }
  window.addEventListener('beforeunload', (e) => {
    if (ended || waiting || !(modal || busy)) return;
    e.preventDefault();
    e.returnValue = '';
  });

  // ---- modal boxes ----
  // A window that comes back to an open box loads the box's page first, then
  // shows the box over it (that page is served at once while the box is open).
  let boxAfterPage = false;
  function closeModal() {
    boxAfterPage = false;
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
    const row = buttonRow(choices.map(([label, value]) => [label, () => take(value)]));
    box.appendChild(row);
    // A box takes one answer: the first press decides and the box shows it; a
    // refused answer shows the one the program took.
    let taken = null;
    function show(value) {
      taken = value;
      choices.forEach(([, v], i) => {
        row.children[i].disabled = value !== null;
        row.children[i].setAttribute('aria-pressed', String(v === value));
      });
    }
    function take(value) {
      if (taken !== null) return;
      show(value);
      answer({value: value}).then((r) => {
        if (r.taken) show(r.taken);
        else if (!r.ok) show(null);
      });
    }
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
    if (!boxAfterPage) renderModal(e);
  }
  function renderModal(e) {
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
    document.getElementById('elsewhere').hidden = true;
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
      case 'text':
        if (texts[e.id]) {
          texts[e.id].textContent = e.text;
          fitText(texts[e.id]);
        }
        break;
      case 'progress': setProgress(e); break;
      case 'bar': bar.hidden = !e.show; break;
      case 'accel': accelerators = e.keys; break;
      case 'navigate': {
        const held = boxAfterPage && modal;
        boxAfterPage = !!e.beforeBox;
        if (held && !boxAfterPage) renderModal(modal);
        navigate(e.path);
        break;
      }
      case 'open': window.open(e.url, '_blank', 'noopener,noreferrer'); break;
      case 'back': goBack(); break;
      case 'forward': goForward(); break;
      case 'modal': showModal(e); break;
      case 'modal-closed': if (modal && modal.id === e.id) closeModal(); break;
      case 'popup': showPopup(e); break;
      case 'paint': paintPopup(e); break;
      case 'popup-gone': removePopup(e); break;
      case 'ended': showEnded(); break;
      case 'replaced': showReplaced(e); break;
      case 'resumed': resume(); break;
      case 'busy': setBusy(e.on); break;
    }
  }

  // The program's events, in order, until it ends or lets this tab go.
  async function listen() {
    let failures = 0;
    while (!ended && !letGo) {
      try {
        const response = await post('/shell/events', waiting ? {wait: 1} : {});
        if (!response.ok || !response.body) throw new Error(String(response.status));
        failures = 0;
        setBusy(false);  // the stream starts with the state as it stands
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
      if (ended || letGo) break;
      if (++failures >= 3) { showEnded(); break; }
      await new Promise((r) => setTimeout(r, 500));
    }
    if (letGo) watchTheProgram();
  }
  listen();
})();
