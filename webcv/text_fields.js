'use strict';
// Text fields stored in a fixed number of bytes (data-bytes; the page posts
// UTF-8) take no more than fits, as maxlength does for letters: what does not
// fit of what was typed or pasted is left out at once, never cut later.
(function () {
  const encoder = new TextEncoder();
  const bytes = (text) => encoder.encode(text).length;

  function fit(field) {
    const most = Number(field.dataset.bytes);
    if (bytes(field.value) <= most) return;
    // What was just put in stands before the caret: it loses its last
    // characters, whole, until the rest fits.
    const caret = field.selectionEnd ?? field.value.length;
    const before = Array.from(field.value.slice(0, caret));
    const after = Array.from(field.value.slice(caret));
    const text = () => before.join('') + after.join('');
    while (before.length && bytes(text()) > most) before.pop();
    while (bytes(text()) > most) after.pop();
    const head = before.join('');
    field.value = text();
    field.setSelectionRange(head.length, head.length);
  }

  for (const field of document.querySelectorAll('input[data-bytes]')) {
    fit(field);  // a value the browser put back
    // A character being composed (an input method) is fitted once it is chosen.
    field.addEventListener('input', (e) => { if (!e.isComposing) fit(field); });
    field.addEventListener('compositionend', () => fit(field));
  }
})();
