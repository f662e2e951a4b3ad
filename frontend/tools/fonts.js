// Copies the Latin font files and their licences into static/fonts and writes fonts.css.
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const modules = join(root, 'node_modules');
const out = join(root, 'static', 'fonts');
mkdirSync(out, { recursive: true });

const faces = [
	{ family: 'Oswald', weight: '500 700', file: 'oswald-variable.woff2', from: '@fontsource-variable/oswald/files/oswald-latin-wght-normal.woff2' },
	{ family: 'Ubuntu', weight: '400', file: 'ubuntu-400.woff2', from: '@fontsource/ubuntu/files/ubuntu-latin-400-normal.woff2' },
	{ family: 'Ubuntu', weight: '500', file: 'ubuntu-500.woff2', from: '@fontsource/ubuntu/files/ubuntu-latin-500-normal.woff2' },
	{ family: 'Ubuntu', weight: '700', file: 'ubuntu-700.woff2', from: '@fontsource/ubuntu/files/ubuntu-latin-700-normal.woff2' },
	{ family: 'Ubuntu Mono', weight: '400', file: 'ubuntu-mono-400.woff2', from: '@fontsource/ubuntu-mono/files/ubuntu-mono-latin-400-normal.woff2' },
	{ family: 'Ubuntu Mono', weight: '700', file: 'ubuntu-mono-700.woff2', from: '@fontsource/ubuntu-mono/files/ubuntu-mono-latin-700-normal.woff2' }
];

const latinRange =
	'U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308, U+0329, U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD';

let css = '/* Fonts served by Corvane itself. */\n';
for (const face of faces) {
	copyFileSync(join(modules, face.from), join(out, face.file));
	css += `@font-face {\n\tfont-family: '${face.family}';\n\tfont-style: normal;\n\tfont-weight: ${face.weight};\n\tfont-display: block;\n\tsrc: url('./${face.file}') format('woff2');\n\tunicode-range: ${latinRange};\n}\n`;
}
css +=
	":root {\n\t--cvx-font-display: 'Oswald', 'Arial Narrow', sans-serif;\n\t--cvx-font-body: 'Ubuntu', 'Segoe UI', sans-serif;\n\t--cvx-font-mono: 'Ubuntu Mono', 'Cascadia Mono', monospace;\n}\n";
writeFileSync(join(out, 'fonts.css'), css);

copyFileSync(join(modules, '@fontsource-variable/oswald/LICENSE'), join(out, 'OFL-Oswald.txt'));
copyFileSync(join(modules, '@fontsource/ubuntu/LICENSE'), join(out, 'UFL-Ubuntu.txt'));
copyFileSync(join(modules, '@fontsource/ubuntu-mono/LICENSE'), join(out, 'UFL-Ubuntu-Mono.txt'));
