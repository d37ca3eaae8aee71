// Building the page's elements, shared by its scripts.

// An element with properties (className, type, hidden, ...) and children;
// data-*, aria-* and role, and names the element has no property for, become
// attributes. Strings become text nodes, so data never turns into markup;
// null, undefined and false children are left out.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key.startsWith('data-') || key.startsWith('aria-') || key === 'role' || !(key in node)) {
      node.setAttribute(key, value);
    } else {
      node[key] = value;
    }
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child);
  }
  return node;
}
