// The promise layer for ES modules: the very objects promises.js exports.
import layer from './promises.js';

export const {
  list, connect, watch, BoxWatcher, connectResults, states, updateResults, errorCodes, KestrinError,
  KestrinAbortError,
} = layer;
export default layer;
