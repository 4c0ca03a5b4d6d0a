// The result codes for ES modules: the very objects codes.js exports.
import codes from './codes.js';

export const {
  KestrinError, KestrinAbortError, connectResult, connectResults, state, states, resultState, resultStates,
  updateResult, updateResults, version, versions, errorCode, errorCodes,
} = codes;
export default codes;
