// Serves frontend/build on 127.0.0.1, addressed as http://localhost:<port>, under the desktop
// window's content security policy (inline scripts admitted by their hashes).
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { readdir, readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';

const TYPES = {
	'.html': 'text/html; charset=utf-8',
	'.js': 'text/javascript; charset=utf-8',
	'.css': 'text/css; charset=utf-8',
	'.json': 'application/json',
	'.woff2': 'font/woff2',
	'.svg': 'image/svg+xml',
	'.txt': 'text/plain; charset=utf-8',
	'.png': 'image/png',
	'.jpg': 'image/jpeg'
};

/** The hashes of the inline scripts of a page: those whose opening tag names no file. */
export function inlineScriptHashes(html) {
	const out = [];
	for (const m of html.matchAll(/<script([^>]*)>([\s\S]*?)<\/script>/g)) {
		if (/\ssrc\s*=/.test(m[1])) continue;
		const hash = `'sha256-${createHash('sha256').update(m[2], 'utf8').digest('base64')}'`;
		if (!out.includes(hash)) out.push(hash);
	}
	return out;
}

async function htmlFiles(dir) {
	const found = [];
	for (const entry of await readdir(dir, { withFileTypes: true })) {
		const path = join(dir, entry.name);
		if (entry.isDirectory()) found.push(...(await htmlFiles(path)));
		else if (entry.name.endsWith('.html')) found.push(path);
	}
	return found;
}

/** The window's policy over every page of the build. */
export async function securityPolicy(root) {
	const hashes = new Set();
	for (const file of await htmlFiles(root)) {
		for (const h of inlineScriptHashes(await readFile(file, 'utf8'))) hashes.add(h);
	}
	return [
		"default-src 'self'",
		"connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*",
		"img-src 'self' data: blob:",
		"media-src 'self' blob:",
		"frame-src 'self' blob:",
		"font-src 'self'",
		"style-src 'self' 'unsafe-inline'",
		`script-src 'self' ${[...hashes].sort().join(' ')}`.trim()
	].join('; ');
}

async function fileAt(path) {
	try {
		const s = await stat(path);
		return s.isFile() ? path : null;
	} catch {
		return null;
	}
}

export async function startStaticServer(root) {
	const policy = await securityPolicy(root);
	const server = createServer(async (req, res) => {
		const url = new URL(req.url ?? '/', 'http://localhost');
		const rel = normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, '');
		const base = join(root, rel);
		if (!base.startsWith(root + sep) && base !== root) {
			res.writeHead(400).end();
			return;
		}
		const found =
			(await fileAt(base)) ??
			(await fileAt(base + '.html')) ??
			(await fileAt(join(base, 'index.html'))) ??
			join(root, '200.html');
		const body = await readFile(found).catch(() => null);
		if (body === null) {
			res.writeHead(404).end();
			return;
		}
		const headers = { 'Content-Type': TYPES[extname(found)] ?? 'application/octet-stream' };
		if (found.endsWith('.html')) headers['Content-Security-Policy'] = policy;
		res.writeHead(200, headers);
		res.end(body);
	});
	await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
	const port = server.address().port;
	return {
		origin: `http://localhost:${port}`,
		close: () => new Promise((resolve) => server.close(resolve))
	};
}
