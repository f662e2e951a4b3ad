// Focus trapping and the inert background of modal layers.

const FOCUSABLE =
	'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusableIn(root: HTMLElement): HTMLElement[] {
	return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
		(el) => !el.hasAttribute('disabled')
	);
}

/** Keeps Tab and Shift+Tab among the root's focusable elements; true when it handled the key. */
export function cycleFocus(event: KeyboardEvent, root: HTMLElement): boolean {
	// WebKitGTK names Shift+Tab's key "Unidentified" (the system's ISO_Left_Tab); its code stays "Tab".
	if (event.key !== 'Tab' && event.code !== 'Tab') return false;
	const items = focusableIn(root);
	event.preventDefault();
	if (items.length === 0) {
		root.focus();
		return true;
	}
	const active = document.activeElement as HTMLElement | null;
	const index = active ? items.indexOf(active) : -1;
	let next: number;
	if (event.shiftKey) next = index <= 0 ? items.length - 1 : index - 1;
	else next = index < 0 || index >= items.length - 1 ? 0 : index + 1;
	items[next].focus();
	return true;
}

/**
 * The siblings of `keep` and of each element that contains it, and every other child of the body:
 * the whole page around it, however deep it sits.
 */
function backgroundOf(keep: HTMLElement, except: HTMLElement[] = []): HTMLElement[] {
	const candidates = new Set<Element>();
	for (let node: HTMLElement | null = keep; node && node !== document.body; node = node.parentElement) {
		for (const sibling of Array.from(node.parentElement?.children ?? [])) candidates.add(sibling);
	}
	for (const child of Array.from(document.body.children)) candidates.add(child);
	const out: HTMLElement[] = [];
	for (const el of candidates) {
		if (!(el instanceof HTMLElement) || el === keep || el.contains(keep)) continue;
		if (el.tagName === 'SCRIPT' || el.tagName === 'STYLE') continue;
		if (except.some((e) => e === el || el.contains(e))) continue;
		out.push(el);
	}
	return out;
}

interface SavedState {
	el: HTMLElement;
	inert: boolean;
	ariaHidden: string | null;
}

/**
 * Makes everything around `keep` inert and hidden from assistive technology; the returned
 * function puts back exactly the attributes each element had.
 */
export function isolate(keep: HTMLElement, except: HTMLElement[] = []): () => void {
	const saved: SavedState[] = backgroundOf(keep, except).map((el) => ({
		el,
		inert: el.hasAttribute('inert'),
		ariaHidden: el.getAttribute('aria-hidden')
	}));
	for (const { el } of saved) {
		el.setAttribute('inert', '');
		el.setAttribute('aria-hidden', 'true');
	}
	return () => {
		for (const { el, inert, ariaHidden } of saved) {
			if (inert) el.setAttribute('inert', '');
			else el.removeAttribute('inert');
			if (ariaHidden === null) el.removeAttribute('aria-hidden');
			else el.setAttribute('aria-hidden', ariaHidden);
		}
	};
}

/**
 * The modal's rule: inert every sibling and body child not containing the root, marking
 * what it made inert, and lifting only its own marks when removed.
 */
export function inertForModal(root: HTMLElement): () => void {
	const marked: HTMLElement[] = [];
	for (const el of backgroundOf(root)) {
		if (el.hasAttribute('inert')) continue;
		el.setAttribute('inert', '');
		el.setAttribute('data-modal-inert', '');
		marked.push(el);
	}
	return () => {
		for (const el of marked) {
			el.removeAttribute('inert');
			el.removeAttribute('data-modal-inert');
		}
	};
}

/** After a page change: the focus goes to the new page's heading, else to the page itself. */
export function focusPageHeading(root: HTMLElement | null | undefined): HTMLElement | null {
	if (!root) return null;
	const heading = root.querySelector<HTMLElement>('h1') ?? root;
	if (heading !== root && !heading.hasAttribute('tabindex')) heading.setAttribute('tabindex', '-1');
	heading.focus({ preventScroll: false });
	return heading;
}

/** The page's heading in its main region, else the main region itself, else nothing. */
function pageFallback(): HTMLElement | null {
	const main = document.getElementById('cvx-main') ?? document.querySelector<HTMLElement>('main');
	return main ? focusPageHeading(main) : null;
}

/**
 * Gives the focus back to `back` when it is still in the page and can take it; otherwise to the
 * page's heading, so that it never falls to the body.
 */
export function returnFocus(back: HTMLElement | null | undefined): HTMLElement | null {
	if (back && back.isConnected && !back.hasAttribute('disabled') && !back.closest('[inert]')) {
		back.focus();
		if (document.activeElement === back) return back;
	}
	return pageFallback();
}

// Open modal layers, the last one on top: a key that reaches the window while the focus has fallen
// out of every layer (a control removed under it) belongs to the top one.
const layers: HTMLElement[] = [];

export function pushLayer(root: HTMLElement): () => void {
	layers.push(root);
	return () => {
		const i = layers.lastIndexOf(root);
		if (i >= 0) layers.splice(i, 1);
	};
}

export function isTopLayer(root: HTMLElement): boolean {
	return layers.length > 0 && layers[layers.length - 1] === root;
}

/** True when the focus sits in no open layer (on the body, or on something removed). */
export function focusOutsideLayers(): boolean {
	const active = document.activeElement;
	return !active || active === document.body || !layers.some((l) => l.contains(active));
}
