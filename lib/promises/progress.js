'use strict';
// Box.update's onProgress: the addon's progress function (step, phase and
// block figures as plain arguments) turned into one report object.

const { invalid } = require('./errors.js');

// The addon's eighth argument of updateBox for these options: undefined
// (no reports) or a function handing each report to options.onProgress.
function progressOf(options) {
  if (options === undefined) return undefined;
  if (options === null || typeof options !== 'object') {
    throw invalid(TypeError, 'update options must be an object');
  }
  const { onProgress } = options;
  if (onProgress === undefined) return undefined;
  if (typeof onProgress !== 'function') {
    throw invalid(TypeError, 'onProgress must be a function');
  }
  return (step, phase, block, blocks, percent) => {
    onProgress({ step, phase, block, blocks, percent });
  };
}

module.exports = { progressOf };
