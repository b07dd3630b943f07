// The "Users" card: the accounts with their roles and passwords.
import { $, el, iconButton, badge, clear, loadingLine } from '../dom.js';
import { ROLE_SETUP, ROLE_MANAGEMENT, ROLE_LEDCONTROL } from '../state.js';
import { apiCall, errorText } from '../api.js';
import { Auth } from '../session.js';
import { cardToasts } from '../notify.js';
import { openDialog, closeDialog, showAlert } from '../ui.js';

// Offered in this order and always sent in it.
const ROLE_CHOICES = [
    { role: ROLE_SETUP, label: 'Setup', note: '— Edit controller settings' },
    { role: ROLE_MANAGEMENT, label: 'Management', note: '— Bridge administration' },
    { role: ROLE_LEDCONTROL, label: 'Led Control', note: null },
];
const toasts = cardToasts('users');

function userPath(username) { return './api/v2/management/users/' + encodeURIComponent(username); }

function buildRoleBoxes(fieldset, prefix) {
    for (const c of ROLE_CHOICES) {
        const id = prefix + '_' + c.role;
        const label = el('label', { attrs: { for: id } }, c.label);
        if (c.note) label.append(' ', el('span', { className: 'muted', text: c.note }));
        fieldset.append(el('div', { className: 'check-row' },
            el('input', { attrs: { type: 'checkbox', id, value: c.role } }), label));
    }
}

function setRoleBoxes(fieldset, roles) {
    fieldset.querySelectorAll('input[type=checkbox]').forEach((b) => { b.checked = roles.includes(b.value); });
}

function tickedRoles(fieldset) {
    const ticked = new Set(Array.from(fieldset.querySelectorAll('input[type=checkbox]')).filter((b) => b.checked).map((b) => b.value));
    return ROLE_CHOICES.map((c) => c.role).filter((r) => ticked.has(r));
}

function userRow(u) {
    const name = typeof u.username === 'string' ? u.username : '';
    const roles = Array.isArray(u.roles) ? u.roles.filter((x) => typeof x === 'string') : [];
    const edit = iconButton('edit', 'Edit roles');
    edit.addEventListener('click', () => openEditUserDialog(name, roles));
    const pw = iconButton('key', 'Change password');
    pw.addEventListener('click', () => openUserPasswordDialog(name));
    let del;
    if (name === Auth.username) {
        del = iconButton('trash', 'Cannot delete own account');
        del.disabled = true;
    } else {
        del = iconButton('trash', 'Delete');
        del.addEventListener('click', () => openDeleteUserDialog(name));
    }
    return el('tr', { attrs: { 'data-username': name } },
        el('td', { className: 'wrap', text: name }),
        el('td', null, roles.map((x) => badge(x, 'light'))),
        el('td', { className: 'actions' }, edit, ' ', pw, ' ', del));
}

export async function loadUsers() {
    const body = clear($('usersBody'));
    body.append(loadingLine());
    const r = await apiCall('GET', './api/v2/management/users');
    clear(body);
    if (!r.ok || !Array.isArray(r.body)) { body.append(el('div', { className: 'text-red', text: 'Failed to load users.' })); return; }
    const users = r.body.filter((u) => u && typeof u === 'object');
    if (!users.length) { body.append(el('div', { className: 'text-muted', text: 'No users configured.' })); return; }
    body.append(el('table', { attrs: { id: 'usersTable' } },
        el('thead', null, el('tr', null, el('th', { text: 'Username' }), el('th', { text: 'Roles' }), el('th', { attrs: { 'aria-label': 'Actions' } }))),
        el('tbody', null, users.map(userRow))));
}

function openAddUserDialog() {
    $('addUserForm').reset();
    $('addUserAlert').hidden = true;
    setRoleBoxes($('addUserRoles'), [ROLE_LEDCONTROL]);
    $('addUserSubmit').disabled = false;
    openDialog($('dlgAddUser'), $('addUserName'));
}

async function onAddUserSubmit(ev) {
    ev.preventDefault();
    const username = $('addUserName').value.trim();
    const btn = $('addUserSubmit');
    btn.disabled = true;
    const r = await apiCall('POST', './api/v2/management/users',
        { username, password: $('addUserPassword').value, roles: tickedRoles($('addUserRoles')) });
    btn.disabled = false;
    if (r.ok) {
        closeDialog($('dlgAddUser'));
        toasts.info('user', 'User added', 'User "' + username + '" has been created.');
        loadUsers();
        return;
    }
    showAlert($('addUserAlert'), errorText(r.body, 'Failed to create user.'));
}

let editedUser = null;

function openEditUserDialog(name, roles) {
    editedUser = name;
    $('editUserAlert').hidden = true;
    $('editUserName').value = name;
    setRoleBoxes($('editUserRoles'), roles);
    $('editUserSubmit').disabled = false;
    openDialog($('dlgEditUser'), $('editUserName'));
}

async function onEditUserSubmit(ev) {
    ev.preventDefault();
    const before = editedUser;
    const btn = $('editUserSubmit');
    btn.disabled = true;
    const r = await apiCall('PATCH', userPath(before),
        { username: $('editUserName').value.trim(), roles: tickedRoles($('editUserRoles')) });
    btn.disabled = false;
    if (r.ok) {
        closeDialog($('dlgEditUser'));
        const after = r.body && typeof r.body.username === 'string' && r.body.username ? r.body.username : before;
        toasts.info('user', 'User updated', 'User "' + after + '" has been updated.');
        loadUsers();
        return;
    }
    showAlert($('editUserAlert'), errorText(r.body, 'Failed to update user.'));
}

let passwordUser = null;

function openUserPasswordDialog(name) {
    passwordUser = name;
    $('userPasswordForm').reset();
    $('userPasswordAlert').hidden = true;
    $('dlgUserPasswordTitle').textContent = 'Change password — ' + name;
    $('userPasswordSubmit').disabled = false;
    openDialog($('dlgUserPassword'), $('userPasswordNew'));
}

async function onUserPasswordSubmit(ev) {
    ev.preventDefault();
    const name = passwordUser;
    const password = $('userPasswordNew').value;
    if (password === '') { showAlert($('userPasswordAlert'), 'Password is required.'); return; }
    const btn = $('userPasswordSubmit');
    btn.disabled = true;
    const r = await apiCall('PUT', userPath(name) + '/password', { password });
    btn.disabled = false;
    if (r.ok) {
        closeDialog($('dlgUserPassword'));
        toasts.info('key', 'Password changed', 'Password for "' + name + '" has been updated.');
        return;
    }
    showAlert($('userPasswordAlert'), errorText(r.body, 'Failed to update password.'));
}

let deletedUser = null;

function openDeleteUserDialog(name) {
    deletedUser = name;
    $('deleteUserName').textContent = name;
    openDialog($('dlgDeleteUser'), $('deleteUserSubmit'));
}

async function onDeleteUserSubmit(ev) {
    ev.preventDefault();
    const name = deletedUser;
    const btn = $('deleteUserSubmit');
    btn.disabled = true;
    const r = await apiCall('DELETE', userPath(name));
    btn.disabled = false;
    closeDialog($('dlgDeleteUser'));
    if (r.ok) {
        toasts.info('trash', 'User deleted', 'User "' + name + '" has been deleted.');
        loadUsers();
        return;
    }
    toasts.error(errorText(r.body, 'Failed to delete user.'));
}

export function initUsers() {
    buildRoleBoxes($('addUserRoles'), 'addUserRole');
    buildRoleBoxes($('editUserRoles'), 'editUserRole');
    $('usersRefresh').addEventListener('click', () => loadUsers());
    $('usersAdd').addEventListener('click', openAddUserDialog);
    $('addUserForm').addEventListener('submit', onAddUserSubmit);
    $('editUserForm').addEventListener('submit', onEditUserSubmit);
    $('userPasswordForm').addEventListener('submit', onUserPasswordSubmit);
    $('deleteUserForm').addEventListener('submit', onDeleteUserSubmit);
}
