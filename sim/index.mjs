// The virtual box control for ES modules: the very object index.js exports.
import sim from './index.js';

export const { reset, useVirtualTime, plug, image, seal, open, now, rawOpen, hidapiUse, Status } = sim;
export default sim;
