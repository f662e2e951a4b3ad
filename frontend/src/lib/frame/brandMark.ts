// The product mark: a document, an arrow, and a second, open document.
const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40" viewBox="0 0 40 40" fill="none" stroke-linecap="round" stroke-linejoin="round">
<rect x="3" y="7" width="13" height="17" rx="2.5" stroke="#1E3A8A" stroke-width="2"/>
<path d="M6.5 12h6M6.5 15.5h6M6.5 19h4" stroke="#1E3A8A" stroke-width="1.6"/>
<path d="M14 30h10M20.5 26.5 24 30l-3.5 3.5" stroke="#B45309" stroke-width="2.2"/>
<path d="M26 16h9.5a1.5 1.5 0 0 1 1.5 1.5V34a1.5 1.5 0 0 1-1.5 1.5H26" stroke="#1E3A8A" stroke-width="2"/>
<path d="M29 21h5M29 24.5h5M29 28h3.5" stroke="#1E3A8A" stroke-width="1.6"/>
</svg>`;

export const BRAND_MARK_URL = `data:image/svg+xml,${encodeURIComponent(svg)}`;
