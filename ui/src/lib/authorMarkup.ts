// What the two renderers of author texts (catalog descriptions and mod-site texts) share: escaping
// for element text and attribute values, and the small numbers read from tag arguments. Entity
// decoding, links and colours stay with each renderer: the two sources write them differently.

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;', '`': '&#96;' };

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

/** Also escapes "`", which some engines once read as an attribute quote. */
export function escapeAttribute(text: string): string {
  return text.replace(/[&<>"'`]/g, (c) => ESCAPES[c]);
}

/** The leading integer of `text` held within low..high; `otherwise` when there is none. */
export function clampedInteger(text: string | null | undefined, low: number, high: number, otherwise: number): number {
  const value = Number.parseInt(text ?? '', 10);
  return Number.isNaN(value) ? otherwise : Math.min(high, Math.max(low, value));
}

/** The first number of an ordered list when it is not 1 (2 to 999), else null. */
export function listStart(text: string | null | undefined): number | null {
  const value = Number.parseInt(text ?? '', 10);
  return value > 1 && value <= 999 ? value : null;
}
