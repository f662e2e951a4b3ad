// The release notes compiled into the interface, and their reading.
import document from './CHANGELOG.md?raw';

export interface ReleaseCategory {
	title: string;
	items: string[];
}

export interface Release {
	version: string;
	date: string;
	categories: ReleaseCategory[];
}

const RELEASE = /^## \[([^\]]+)\]\s*[-—–]\s*(\S.*?)\s*$/;
const CATEGORY = /^###\s+(.+?)\s*$/;
const ITEM = /^-\s+(.+?)\s*$/;

/** The newest `limit` releases of a changelog, in document order. */
export function parseChangelog(text: string, limit = 5): Release[] {
	const releases: Release[] = [];
	let current: Release | null = null;
	let category: ReleaseCategory | null = null;
	for (const line of text.split(/\r?\n/)) {
		const release = RELEASE.exec(line);
		if (release) {
			if (releases.length >= limit) break;
			current = { version: release[1], date: release[2], categories: [] };
			category = null;
			releases.push(current);
			continue;
		}
		if (!current) continue;
		const heading = CATEGORY.exec(line);
		if (heading) {
			category = { title: heading[1], items: [] };
			current.categories.push(category);
			continue;
		}
		const item = ITEM.exec(line);
		if (item) {
			if (!category) {
				category = { title: 'Notes', items: [] };
				current.categories.push(category);
			}
			category.items.push(item[1]);
		}
	}
	return releases;
}

const parsed = parseChangelog(document);

export const releaseNotes = {
	releases: parsed,
	lookup: (version: string): Release | undefined => parsed.find((r) => r.version === version)
};
