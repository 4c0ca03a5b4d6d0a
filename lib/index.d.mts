// Types of the ES module face (index.mjs): the same as index.d.ts.
export * from './index.js';
declare const addon: typeof import('./index.js');
export default addon;
