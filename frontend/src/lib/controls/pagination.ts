// Page numbers shown by the page navigation.

export function totalPages(totalItems: number, pageSize: number): number {
	if (!(pageSize > 0)) return 1;
	return Math.max(1, Math.ceil(totalItems / pageSize));
}

/** Page numbers and "…" markers, for a current page clamped into range. */
export function pageItems(totalItems: number, pageSize: number, currentPage: number): (number | '…')[] {
	const total = totalPages(totalItems, pageSize);
	const current = Math.min(Math.max(1, currentPage), total);
	if (total <= 7) return Array.from({ length: total }, (_, i) => i + 1);
	const items: (number | '…')[] = [1];
	if (current > 3) items.push('…');
	for (let p = Math.max(2, current - 1); p <= Math.min(total - 1, current + 1); p++) items.push(p);
	if (current < total - 2) items.push('…');
	items.push(total);
	return items;
}

export function paginate<T>(items: T[], page: number, size: number): T[] {
	const start = (page - 1) * size;
	return items.slice(start, start + size);
}
