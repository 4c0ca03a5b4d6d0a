// Types of the ES module face (promises.mjs): the same as promises.d.ts.
export * from './promises.js';
declare const layer: typeof import('./promises.js');
export default layer;
