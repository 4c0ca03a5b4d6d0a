// The addon for ES modules: the very object index.js exports, so that both
// module systems in one process share one class.
import addon from './index.js';

export const { newInstance, watchBoxes } = addon;
export default addon;
