// The release notes the installed-update dialog shows: the categories of one version.

export interface NoteCategory {
	title: string;
	items: string[];
}

/** The categories of `version` in the interface's release notes; none while they hold no such version. */
export function installedReleaseNotes(version: string): NoteCategory[] {
	void version;
	return [];
}
