'use strict';
// ESLint for the project's JavaScript (`make lint-js`): eslint's recommended
// rules, plus a few that catch real faults, for Node 20 with CommonJS (.js)
// and ES modules (.mjs). Formatting is left to .editorconfig.
const js = require('@eslint/js');
const globals = require('globals');

const faults = {
  // A name bound and never read is most often a mistake; unused arguments
  // name a callback's signature, so they stay.
  'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none', ignoreRestSiblings: true }],
  // A variable used before its declaration in its own scope meets the
  // temporal dead zone (a closure that runs later may name it earlier).
  'no-use-before-define': ['error', { functions: false, classes: false, variables: false }],
  // == converts; a code compared with the wrong type passes unnoticed.
  eqeqeq: ['error', 'always', { null: 'ignore' }],
  // A text meant as a template that is a plain string.
  'no-template-curly-in-string': 'error',
  // What a caller catches must carry a stack and a code.
  'no-throw-literal': 'error',
  'prefer-promise-reject-errors': 'error',
  // A statement with no effect, a loop that cannot loop, an array callback
  // that forgets to return: each a bug as written.
  'no-unused-expressions': ['error', { allowShortCircuit: true, allowTernary: true }],
  'no-unreachable-loop': 'error',
  'array-callback-return': 'error',
  'no-self-compare': 'error',
  'no-sequences': 'error',
  'no-constructor-return': 'error',
  'no-new-wrappers': 'error',
  'no-implied-eval': 'error',
  'no-new-func': 'error',
  'no-extend-native': 'error',
  'no-proto': 'error',
  'no-caller': 'error',
  'no-var': 'error',
  'prefer-const': ['error', { destructuring: 'all' }],
};

module.exports = [
  {
    ignores: ['node_modules/**', 'build/**', 'build-*/**', '**/*.ts', '**/*.d.mts'],
  },
  js.configs.recommended,
  {
    // bin/kestrin is CommonJS without the extension.
    files: ['**/*.js', 'bin/kestrin'],
    languageOptions: {
      ecmaVersion: 2023,
      sourceType: 'commonjs',
      globals: { ...globals.node },
    },
    rules: {
      ...faults,
      // Every CommonJS file runs in strict mode.
      strict: ['error', 'global'],
    },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: {
      ecmaVersion: 2023,
      sourceType: 'module',
      globals: { ...globals.node },
    },
    rules: faults,
  },
];
