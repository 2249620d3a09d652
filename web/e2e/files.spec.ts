import { expect, test, type Page } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { signedIn, stack } from './helpers';

// Runs a command on web1 over OpenSSH as the test login: how the tests put
// files there and read back what the page wrote.
function onWeb1(command: string, input?: Buffer): Buffer {
  const s = stack();
  return execFileSync(
    'ssh',
    [
      '-q',
      '-o',
      'StrictHostKeyChecking=no',
      '-o',
      'UserKnownHostsFile=/dev/null',
      '-o',
      'BatchMode=yes',
      '-i',
      s.key,
      '-p',
      String(s.ports.web1),
      `${s.user}@127.0.0.1`,
      command,
    ],
    { input, timeout: 30_000 },
  );
}

// Folders the tests made in the login's home, removed after each test.
const made: string[] = [];
test.afterEach(() => {
  for (const dir of made.splice(0)) onWeb1(`rm -rf ${dir}`);
});

function newFolder(): string {
  const dir = `files-${randomBytes(4).toString('hex')}`;
  made.push(dir);
  return dir;
}

async function openFiles(page: Page, folder: string): Promise<void> {
  await page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: 'Files' }).click();
  await page.getByRole('combobox', { name: 'Server', exact: true }).selectOption('web1');
  await page.getByRole('textbox', { name: 'Folder', exact: true }).fill(folder);
  await page.getByRole('button', { name: 'Go' }).click();
}

test('a remote file is edited in the page and saved, sudo refused, and read back over SSH', async ({ context }) => {
  const dir = newFolder();
  onWeb1(
    `mkdir -p ${dir}/conf && printf 'listen 80;\\nroot /srv;\\n' > ${dir}/conf/site.conf && touch ${dir}/Zeta.txt`,
  );
  const page = await signedIn(context, 'tok-full');
  await openFiles(page, dir);

  // One level at a time: the folder's entries, sorted without regard to case.
  const tree = page.getByRole('tree', { name: 'Files of web1' });
  await expect(tree.getByRole('treeitem')).toHaveText(['conf', 'Zeta.txt']);
  await tree.getByRole('button', { name: 'conf' }).click();
  await tree.getByRole('button', { name: 'site.conf' }).click();

  const editor = page.getByRole('textbox', { name: 'Editor of site.conf' });
  await expect(editor).toContainText('root /srv;');
  await editor.click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('index index.html; # ü');
  await expect(page.getByRole('tab', { name: /site\.conf/ }).getByLabel('unsaved')).toBeVisible();

  // Without a password-less sudo on the server, sudo's own complaint shows
  // and the file stays as it was.
  await page.getByRole('button', { name: 'Save with sudo' }).click();
  await expect(page.getByRole('alert').filter({ hasText: /sudo/i })).toBeVisible();
  expect(onWeb1(`cat ${dir}/conf/site.conf`).toString()).toBe('listen 80;\nroot /srv;\n');

  await page.keyboard.press('Control+s');
  await expect(page.getByRole('status').filter({ hasText: 'Saved' })).toBeVisible();
  expect(onWeb1(`cat ${dir}/conf/site.conf`).toString()).toBe('listen 80;\nroot /srv;\nindex index.html; # ü');
  await page.screenshot({ path: test.info().outputPath('files-editor.png') });
});

test('a new remote file, an upload with its progress and a download, and a remote project', async ({ context }) => {
  const dir = newFolder();
  onWeb1(`mkdir -p ${dir}`);
  const page = await signedIn(context, 'tok-full');
  await openFiles(page, dir);
  const tree = page.getByRole('tree', { name: 'Files of web1' });
  await expect(tree.getByText('Empty folder')).toBeVisible();

  await page.getByRole('button', { name: 'New file' }).click();
  await page.getByRole('textbox', { name: 'New file name' }).fill('notes.md');
  await page.getByRole('button', { name: 'Create' }).click();
  await expect(tree.getByRole('button', { name: 'notes.md' })).toBeVisible();
  await expect(page.getByRole('textbox', { name: 'Editor of notes.md' })).toBeVisible();
  expect(onWeb1(`stat -c %s ${dir}/notes.md`).toString().trim()).toBe('0');

  // Bytes of every value arrive unchanged.
  const body = Buffer.from(Array.from({ length: 300_000 }, (_, i) => (i * 7 + (i >> 8)) & 0xff));
  await page
    .getByLabel('File to upload')
    .setInputFiles({ name: 'blob.bin', mimeType: 'application/octet-stream', buffer: body });
  const transfer = page.getByRole('region', { name: 'Transfers' });
  await expect(transfer).toContainText('Uploading blob.bin');
  await expect(transfer).toContainText('done');
  await expect(transfer.getByRole('progressbar')).toHaveAttribute('value', '100');
  expect(onWeb1(`cat ${dir}/blob.bin`).equals(body)).toBe(true);

  await tree.getByRole('button', { name: 'blob.bin' }).click();
  await expect(page.getByRole('alert').filter({ hasText: 'blob.bin is not a text file' })).toBeVisible();
  const download = page.waitForEvent('download');
  await page.getByRole('button', { name: 'Download' }).click();
  const saved = await (await download).path();
  expect(readFileSync(saved).equals(body)).toBe(true);

  // The folder saved as a project, and opened again from there.
  await page.getByRole('combobox', { name: 'Project name' }).fill('site');
  await page.getByRole('button', { name: 'Add this folder' }).click();
  const projects = page.getByRole('region', { name: 'Remote projects' });
  const entry = projects.getByRole('button', { name: `web1:${dir}`, exact: true });
  await expect(entry).toBeVisible();
  await page.getByRole('textbox', { name: 'Folder', exact: true }).fill('/');
  await page.getByRole('button', { name: 'Go' }).click();
  await entry.click();
  await expect(page.getByRole('textbox', { name: 'Folder', exact: true })).toHaveValue(dir);
  await expect(tree.getByRole('button', { name: 'notes.md' })).toBeVisible();
  await page.screenshot({ path: test.info().outputPath('files-transfers.png') });
  await projects.getByRole('button', { name: 'Remove project site' }).click();
  await expect(entry).toHaveCount(0);
});

test('the folder view manages files: details, sorting, rename, permissions, new folder, move, delete, two panes', async ({
  context,
}) => {
  const dir = newFolder();
  onWeb1(
    `mkdir -p ${dir}/sub/deeper && printf 12345 > ${dir}/a.txt && printf 1 > ${dir}/sub/deeper/x && touch ${dir}/b.txt`,
  );
  const home = onWeb1('pwd').toString().trim();
  const page = await signedIn(context, 'tok-full');
  await page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: 'Files' }).click();
  const view = page.getByRole('region', { name: 'Folder', exact: true });
  // The login's home by its absolute path, not ".".
  await expect(view.getByRole('navigation', { name: 'Path of Folder' })).toContainText(home.split('/').pop()!);
  await view.getByRole('combobox', { name: 'Server of Folder' }).selectOption('web1');
  await view.getByRole('button', { name: `${dir}/` }).click();
  const table = view.getByRole('table', { name: 'Entries of Folder' });
  const names = () => table.locator('tbody tr .entry-name').allInnerTexts();
  await expect.poll(names).toEqual(['sub/', 'a.txt', 'b.txt']);
  await expect(table.locator(`tr[data-path="${home}/${dir}/a.txt"]`)).toContainText('5 B');

  // Sorting by size, largest first: folders stay on top.
  await table.getByRole('button', { name: 'Size' }).click();
  await table.getByRole('button', { name: /Size/ }).click();
  await expect.poll(names).toEqual(['sub/', 'a.txt', 'b.txt']);
  await table.getByRole('button', { name: /Size/ }).click();
  await expect.poll(names).toEqual(['sub/', 'b.txt', 'a.txt']);

  const answers: string[] = [];
  page.on('dialog', (d) => void (d.type() === 'confirm' ? d.accept() : d.accept(answers.shift() ?? '')));
  const act = async (entry: string, action: string) => {
    await table.getByRole('button', { name: `Actions on ${entry}` }).click();
    await page
      .getByRole('menu', { name: `Actions on ${entry}` })
      .getByRole('menuitem', { name: action })
      .click();
  };

  answers.push('renamed.txt');
  await act('a.txt', 'Rename…');
  await expect.poll(names).toContain('renamed.txt');
  answers.push('640');
  await act('renamed.txt', 'Permissions…');
  await expect(table.locator(`tr[data-path="${home}/${dir}/renamed.txt"]`)).toContainText('rw-r-----');
  expect(onWeb1(`stat -c %a ${dir}/renamed.txt`).toString().trim()).toBe('640');

  answers.push('made');
  await view.getByRole('button', { name: 'New folder' }).click();
  await expect.poll(names).toContain('made/');
  // A row dropped on a folder moves into it.
  await table
    .locator(`tr[data-path="${home}/${dir}/renamed.txt"]`)
    .dragTo(table.locator(`tr[data-path="${home}/${dir}/made"]`));
  await expect.poll(names).not.toContain('renamed.txt');
  expect(onWeb1(`cat ${dir}/made/renamed.txt`).toString()).toBe('12345');

  // A folder goes with what it holds, after a confirmation.
  await act('sub', 'Delete…');
  await expect.poll(names).not.toContain('sub/');
  expect(onWeb1(`ls ${dir}`).toString().split('\n').filter(Boolean).sort()).toEqual(['b.txt', 'made']);

  // Uploads land in the folder shown.
  await view.getByLabel('Files to upload into Folder').setInputFiles({
    name: 'up.txt',
    mimeType: 'text/plain',
    buffer: Buffer.from('uploaded'),
  });
  await expect.poll(names).toContain('up.txt');

  await page.getByRole('radio', { name: 'Two folders' }).click();
  await expect(page.getByRole('region', { name: 'Second folder' })).toBeVisible();
  await page.screenshot({ path: test.info().outputPath('files-folder-view.png') });
});
