// Types of the ES module face (codes.mjs): the same as codes.d.ts.
export * from './codes.js';
declare const codes: typeof import('./codes.js');
export default codes;
