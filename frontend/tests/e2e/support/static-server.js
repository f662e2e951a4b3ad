// Serves frontend/build on 127.0.0.1, addressed as http://localhost:<port>.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';

const TYPES = {
	'.html': 'text/html; charset=utf-8',
	'.js': 'text/javascript; charset=utf-8',
	'.css': 'text/css; charset=utf-8',
	'.json': 'application/json',
	'.woff2': 'font/woff2',
	'.svg': 'image/svg+xml',
	'.txt': 'text/plain; charset=utf-8',
	'.png': 'image/png'
};

async function fileAt(path) {
	try {
		const s = await stat(path);
		return s.isFile() ? path : null;
	} catch {
		return null;
	}
}

export async function startStaticServer(root) {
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
		res.writeHead(200, { 'Content-Type': TYPES[extname(found)] ?? 'application/octet-stream' });
		res.end(body);
	});
	await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
	const port = server.address().port;
	return {
		origin: `http://localhost:${port}`,
		close: () => new Promise((resolve) => server.close(resolve))
	};
}
