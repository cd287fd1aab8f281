'use strict';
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
