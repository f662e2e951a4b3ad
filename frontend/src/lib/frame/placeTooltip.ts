// Where a tooltip panel goes beside its trigger so that it stays inside the window.

export type Side = 'top' | 'bottom' | 'left' | 'right';

export interface Box {
	top: number;
	left: number;
	width: number;
	height: number;
}

export interface Size {
	width: number;
	height: number;
}

const OPPOSITE: Record<Side, Side> = { top: 'bottom', bottom: 'top', left: 'right', right: 'left' };

export function placeTooltip(
	preferred: Side,
	trigger: Box,
	panel: Size,
	viewport: Size,
	gap = 8,
	margin = 8
): { side: Side; left: number; top: number } {
	const room: Record<Side, number> = {
		top: trigger.top - margin,
		bottom: viewport.height - (trigger.top + trigger.height) - margin,
		left: trigger.left - margin,
		right: viewport.width - (trigger.left + trigger.width) - margin
	};
	const fits = (side: Side) =>
		room[side] >= (side === 'top' || side === 'bottom' ? panel.height : panel.width) + gap;

	let side: Side;
	if (fits(preferred)) side = preferred;
	else if (fits(OPPOSITE[preferred])) side = OPPOSITE[preferred];
	else {
		const vertical = Math.max(room.top, room.bottom);
		const horizontal = Math.max(room.left, room.right);
		if (horizontal >= vertical) side = room.left >= room.right ? 'left' : 'right';
		else side = room.top >= room.bottom ? 'top' : 'bottom';
	}

	const maxLeft = Math.max(margin, viewport.width - panel.width - margin);
	const maxTop = Math.max(margin, viewport.height - panel.height - margin);
	const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), Math.max(lo, hi));
	const centredLeft = clamp(trigger.left + trigger.width / 2 - panel.width / 2, margin, maxLeft);
	const centredTop = clamp(trigger.top + trigger.height / 2 - panel.height / 2, margin, maxTop);

	switch (side) {
		case 'top':
			return { side, left: centredLeft, top: Math.max(margin, trigger.top - gap - panel.height) };
		case 'bottom':
			return { side, left: centredLeft, top: Math.min(maxTop, trigger.top + trigger.height + gap) };
		case 'left':
			return { side, top: centredTop, left: Math.max(margin, trigger.left - gap - panel.width) };
		case 'right':
			return { side, top: centredTop, left: Math.min(maxLeft, trigger.left + trigger.width + gap) };
	}
}
