// Arrow keys in composite widgets (menus, tab lists): the focus moves among the items, the whole widget
// being one stop of the Tab order.

export type Orientation = 'vertical' | 'horizontal';

/**
 * The index the key moves to among `count` items from `index` (wrapping at both ends; Home and End go to
 * the first and last), or null when the key does not move.
 */
export function rovingIndex(key: string, index: number, count: number, orientation: Orientation): number | null {
	if (count <= 0) return null;
	const [back, forth] = orientation === 'vertical' ? ['ArrowUp', 'ArrowDown'] : ['ArrowLeft', 'ArrowRight'];
	if (key === forth) return index < 0 ? 0 : (index + 1) % count;
	if (key === back) return index < 0 ? count - 1 : (index - 1 + count) % count;
	if (key === 'Home') return 0;
	if (key === 'End') return count - 1;
	return null;
}

function menuItems(menu: HTMLElement): HTMLElement[] {
	return Array.from(menu.querySelectorAll<HTMLElement>('[role="menuitem"]')).filter(
		(el) => !el.hasAttribute('disabled') && el.getAttribute('aria-disabled') !== 'true'
	);
}

/**
 * A `role=menu` element's keys: the first item (the last with `from: 'last'`) takes the focus when the
 * menu appears; the arrows, Home and End move among its items; Tab leaves it through `onLeave`. Its
 * items stay out of the Tab order.
 */
export function menuKeys(options: { from?: () => 'first' | 'last'; onLeave?: () => void } = {}) {
	return (menu: HTMLElement) => {
		for (const item of menu.querySelectorAll<HTMLElement>('[role="menuitem"]')) item.tabIndex = -1;
		queueMicrotask(() => {
			const items = menuItems(menu);
			const start = options.from?.() === 'last' ? items[items.length - 1] : items[0];
			start?.focus();
		});
		function onkeydown(event: KeyboardEvent) {
			if (event.key === 'Tab') {
				options.onLeave?.();
				return;
			}
			const items = menuItems(menu);
			const next = rovingIndex(event.key, items.indexOf(document.activeElement as HTMLElement), items.length, 'vertical');
			if (next === null) return;
			event.preventDefault();
			items[next].focus();
		}
		menu.addEventListener('keydown', onkeydown);
		return () => menu.removeEventListener('keydown', onkeydown);
	};
}

/**
 * The keys of a menu's button: the down arrow (or Enter and Space, through the click) opens the menu on
 * its first item, the up arrow on its last.
 */
export function menuButtonKey(event: KeyboardEvent, open: (from: 'first' | 'last') => void): void {
	if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
		event.preventDefault();
		open(event.key === 'ArrowDown' ? 'first' : 'last');
	}
}

/**
 * The keys of a tab list's tab at `index` among `count`: the arrows, Home and End select the tab they
 * reach (automatic activation) and give it the focus through `select`.
 */
export function tabKey(event: KeyboardEvent, index: number, count: number, select: (index: number) => void): void {
	const next = rovingIndex(event.key, index, count, 'horizontal');
	if (next === null) return;
	event.preventDefault();
	select(next);
}
