import { mount } from 'svelte';
import '../../../src/app.css';
import { initBackendConnection } from '$lib/api/backend';
import TableDetailHarness from './TableDetailHarness.svelte';

await initBackendConnection();
mount(TableDetailHarness, { target: document.getElementById('app') as HTMLElement });
