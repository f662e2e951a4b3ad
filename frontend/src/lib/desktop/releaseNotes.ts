// The release notes the installed-update dialog shows: the categories of one version, read from the
// interface's changelog module when the build has one.

export interface NoteCategory {
	title: string;
	items: string[];
}

interface ChangelogModule {
	releaseNotes?: {
		lookup(version: string): { categories: NoteCategory[] } | undefined;
	};
}

const changelog = Object.values(
	import.meta.glob<ChangelogModule>('../changelog/changelog.ts', { eager: true })
)[0];

/** The categories of `version` in the release notes; none when they do not hold that version. */
export function installedReleaseNotes(version: string): NoteCategory[] {
	return changelog?.releaseNotes?.lookup(version)?.categories ?? [];
}
