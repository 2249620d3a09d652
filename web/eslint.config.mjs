// Lint rules for the page, its unit tests and its browser tests: the
// recommended sets of ESLint and typescript-eslint, with the type checker's
// view (tsc runs strict beside it).
import js from '@eslint/js';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['node_modules/**', 'e2e/fixtures/**'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    rules: {
      // Unused names are tsc's job (noUnusedLocals/Parameters); `_` marks a
      // parameter kept for its position.
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
      eqeqeq: ['error', 'always'],
      // The page reads terminal streams: escape and control bytes in its
      // patterns are the point.
      'no-control-regex': 'off',
    },
  },
  {
    // Build, unit and bench scripts run under Node (the bench also hands
    // functions to a browser page).
    files: ['**/*.mjs', 'e2e/**/*.ts', 'tools/**/*.ts', 'playwright.config.ts'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
