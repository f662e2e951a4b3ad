// Applies the stored colour theme before the page is drawn.
(function () {
	var root = document.documentElement;
	root.setAttribute('data-theme', 'corvane');
	try {
		var stored = window.localStorage.getItem('theme-preference');
		var theme = stored === 'light' || stored === 'dark' ? stored : 'dark';
		root.classList.toggle('dark', theme === 'dark');
	} catch (e) {
		root.classList.add('dark');
	}
})();
