'use strict';
(function () {
  // A page shown again while the program acts on what was posted from it (a
  // reload under an open question): the choices posted are put back, so that
  // the page shows what the program acts on.
  const posted = document.currentScript && document.currentScript.dataset.form;
  if (posted) {
    const decoder = new TextDecoder(document.characterSet);
    const decode = (text) => {
      const bytes = [];
      for (let i = 0; i < text.length; ++i) {
        const hex = text.substr(i + 1, 2);
        if (text[i] === '%' && /^[0-9A-Fa-f]{2}$/.test(hex)) { bytes.push(parseInt(hex, 16)); i += 2; }
        else bytes.push(text[i] === '+' ? 0x20 : text.charCodeAt(i) & 0xFF);
      }
      return decoder.decode(new Uint8Array(bytes));
    };
    const fields = posted.split('&').filter((pair) => pair).map((pair) => {
      const eq = pair.indexOf('=');
      return eq < 0 ? [decode(pair), ''] : [decode(pair.slice(0, eq)), decode(pair.slice(eq + 1))];
    });
    for (const input of document.querySelectorAll('form input, form textarea')) {
      if (!input.name) continue;
      if (input.type === 'checkbox' || input.type === 'radio') {
        input.checked = fields.some(([name, value]) => name === input.name && value === input.value);
      } else if (input.type === 'text' || input.tagName === 'TEXTAREA') {
        const field = fields.find(([name]) => name === input.name);
        if (field) input.value = field[1];
      }
    }
  }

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
