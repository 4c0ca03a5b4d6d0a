'use strict';
// The tests' helpers live in ./helpers; this name stays for files that
// still load them from here.
module.exports = require('./helpers');
