// jsdom lays nothing out, so every element answers as a hidden one would: no client rects and no
// offset parent. The page reads both to tell a shown element from a hidden one; here an element
// answers as a browser's would when it is shown, that is connected with no `display: none` on it
// or above it. Sizes stay zero: only whether there is a box is answered.

function rendered(element: Element): boolean {
  if (!element.isConnected) return false;
  for (let at: Element | null = element; at; at = at.parentElement) {
    if (getComputedStyle(at).display === 'none') return false;
  }
  return true;
}

Object.defineProperty(Element.prototype, 'getClientRects', {
  configurable: true,
  value(this: Element) {
    return rendered(this) ? [new DOMRect()] : [];
  },
});

Object.defineProperty(HTMLElement.prototype, 'offsetParent', {
  configurable: true,
  get(this: HTMLElement) {
    if (this === document.body || this === document.documentElement || !rendered(this)) return null;
    let at = this.parentElement;
    while (at && at !== document.body && getComputedStyle(at).position === 'static') at = at.parentElement;
    return at;
  },
});
