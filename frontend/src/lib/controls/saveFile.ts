// Saves a file: the desktop's save dialog then a write inside the shell, a download elsewhere.
import { inShell, invoke } from '$lib/desktop/bridge';

export interface SaveOptions {
	defaultFileName: string;
	filters?: { name: string; extensions: string[] }[];
}

/** True when the file was written (or handed to the browser's download). */
export async function saveFile(blob: Blob, options: SaveOptions): Promise<boolean> {
	if (!inShell()) {
		const url = URL.createObjectURL(blob);
		try {
			const link = document.createElement('a');
			link.href = url;
			link.download = options.defaultFileName;
			link.style.display = 'none';
			document.body.appendChild(link);
			link.click();
			link.remove();
		} finally {
			URL.revokeObjectURL(url);
		}
		return true;
	}
	const path = await invoke('dialog.save', {
		defaultPath: options.defaultFileName,
		filters: options.filters ?? []
	});
	if (!path) return false;
	const bytes = new Uint8Array(await blob.arrayBuffer());
	await invoke('fs.write_file', { path, contents: Array.from(bytes) });
	return true;
}
