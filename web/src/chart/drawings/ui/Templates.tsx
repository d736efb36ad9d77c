// Named style templates of a drawing kind: the menu (save, apply defaults, the kind's templates
// with a remove button each), the save dialog with its replace question, and the remove
// question. The toolbar and the settings dialog word some of it differently.
import { type KeyboardEvent, useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import type { StorageLike } from '../../../shared/storage';
import { Button } from '../../../shared/ui/primitives';
import { Dialog } from '../../../shared/ui/Dialog';
import type { DrawingKind, DrawingStyle } from '../document';
import {
  deleteTemplate,
  MAX_TEMPLATE_NAME,
  readTemplates,
  saveTemplate,
  templateExists,
  templateName,
  templatesOf,
  writeTemplates,
  type DrawingTemplate,
} from '../preferences';
import { POPOVER_ATTR, type Point, useWindowClamp } from './Menu';

export type TemplatesVariant = 'toolbar' | 'dialog';

const WORDS = {
  toolbar: { save: 'Save Drawing Template As…', defaults: 'Apply Default Drawing Template' },
  dialog: { save: 'Save as…', defaults: 'Apply defaults' },
} as const;

export function removeQuestion(variant: TemplatesVariant, name: string): { title: string; text?: string; yes: string; no: string } {
  return variant === 'toolbar'
    ? { title: 'Delete this template?', text: `Doing this will permanently delete your "${name}" drawing template.`, yes: 'Delete', no: 'Cancel' }
    : { title: 'Confirmation', text: `Do you really want to delete drawing template '${name}' ?`, yes: 'Yes', no: 'No' };
}

export const replaceQuestion = (name: string) => `Drawing template "${name}" already exists. Do you really want to replace it?`;

export interface TemplatesMenuProps {
  kind: DrawingKind;
  storage: StorageLike | null;
  variant: TemplatesVariant;
  at: Point;
  // The style (and text) a save stores; without it the menu offers no save.
  current?: () => { style: DrawingStyle; text?: string };
  onApply: (template: DrawingTemplate) => void;
  onApplyDefaults: () => void;
  onClose: () => void;
  // The toolbar floats its menu over the page; the dialog keeps it inside its own panel.
  portal?: boolean;
}

type Mode = { kind: 'menu' } | { kind: 'save' } | { kind: 'remove'; name: string };

export function TemplatesMenu({ kind, storage, variant, at, current, onApply, onApplyDefaults, onClose, portal = true }: TemplatesMenuProps) {
  const [ref, style] = useWindowClamp(at);
  const [mode, setMode] = useState<Mode>({ kind: 'menu' });
  const [list, setList] = useState(() => templatesOf(readTemplates(storage), kind));
  const first = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (mode.kind === 'menu') first.current?.focus();
  }, [mode.kind]);

  const remove = (name: string) => {
    const book = deleteTemplate(readTemplates(storage), kind, name);
    writeTemplates(storage, book);
    setList(templatesOf(book, kind));
    setMode({ kind: 'menu' });
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    event.stopPropagation();
    const items = Array.from(ref.current?.querySelectorAll<HTMLButtonElement>('button:not([disabled])') ?? []);
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    if (event.key === 'Escape' || event.key === 'Tab') {
      event.preventDefault();
      onClose();
    } else if ((event.key === 'ArrowDown' || event.key === 'ArrowUp') && items.length > 0) {
      event.preventDefault();
      const by = event.key === 'ArrowDown' ? 1 : -1;
      items[(at + by + items.length) % items.length].focus();
    }
  };

  const words = WORDS[variant];
  const item = 'flex w-full items-center px-3 py-1.5 text-left hover:bg-zelk-surface-hover focus:bg-zelk-surface-hover focus:outline-none';

  const menu = (
    <div
      ref={ref}
      role="menu"
      aria-label="Templates"
      data-testid="templates-menu"
      {...{ [POPOVER_ATTR]: '' }}
      style={style}
      onKeyDown={onKeyDown}
      onPointerDown={(e) => e.stopPropagation()}
      className="z-[60] min-w-[220px] rounded-zelk-panel border border-zelk-border-muted bg-zelk-card py-1 text-ws-body text-zelk-text-primary shadow-zelk-raised"
    >
      {current && (
        <button ref={first} type="button" role="menuitem" data-testid="template-save" className={item} onClick={() => setMode({ kind: 'save' })}>
          {words.save}
        </button>
      )}
      <button
        ref={current ? undefined : first}
        type="button"
        role="menuitem"
        data-testid="template-defaults"
        className={item}
        onClick={() => {
          onClose();
          onApplyDefaults();
        }}
      >
        {words.defaults}
      </button>
      {list.length > 0 && <div role="separator" className="my-1 border-t border-zelk-border-muted" />}
      {list.map((t) => (
        <div key={t.name} className="flex items-center" data-testid="template-row">
          <button
            type="button"
            role="menuitem"
            data-testid={`template-apply-${t.name}`}
            className={item}
            onClick={() => {
              onClose();
              onApply(t);
            }}
          >
            {t.name}
          </button>
          <button type="button" aria-label="Remove" title="Remove" data-testid={`template-remove-${t.name}`} onClick={() => setMode({ kind: 'remove', name: t.name })} className="px-2 text-zelk-text-muted hover:text-zelk-text-primary">
            ×
          </button>
        </div>
      ))}
    </div>
  );

  const question = mode.kind === 'remove' ? removeQuestion(variant, mode.name) : null;
  return (
    <>
      {mode.kind === 'menu' && (portal ? createPortal(menu, document.body) : menu)}
      {mode.kind === 'save' && current && (
        <SaveTemplateDialog
          names={list.map((t) => t.name)}
          onCancel={onClose}
          onSave={(name) => {
            const { style: s, text } = current();
            writeTemplates(storage, saveTemplate(readTemplates(storage), kind, name, s, text));
            onClose();
          }}
          exists={(typed) => templateExists(readTemplates(storage), kind, typed)}
        />
      )}
      {mode.kind === 'remove' && question && (
        <Dialog
          open
          title={question.title}
          description={question.text}
          onClose={() => setMode({ kind: 'menu' })}
        >
          <Button variant="secondary" data-testid="template-remove-cancel" onClick={() => setMode({ kind: 'menu' })}>
            {question.no}
          </Button>
          <Button variant="danger" data-testid="template-remove-confirm" onClick={() => remove(mode.name)}>
            {question.yes}
          </Button>
        </Dialog>
      )}
    </>
  );
}

export interface SaveTemplateDialogProps {
  names: string[];
  exists: (typed: string) => boolean;
  onSave: (name: string) => void;
  onCancel: () => void;
}

export function SaveTemplateDialog({ names, exists, onSave, onCancel }: SaveTemplateDialogProps) {
  const [typed, setTyped] = useState('');
  const [listOpen, setListOpen] = useState(false);
  const [replace, setReplace] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);

  const name = templateName(typed);
  const matching = names.filter((n) => n.toLowerCase().includes(typed.trim().toLowerCase()));

  const save = () => {
    if (name === null) return;
    if (exists(typed)) setReplace(name);
    else onSave(name);
  };

  return (
    <>
      <Dialog
        open
        title="Save drawing template"
        onClose={() => {
          if (listOpen) setListOpen(false);
          else onCancel();
        }}
        body={
          <div className="relative">
            <label className="flex flex-col gap-1 text-ws-label text-zelk-text-secondary">
              New template name
              <div className="flex gap-1">
                <input
                  ref={field}
                  data-autofocus=""
                  data-testid="template-name"
                  maxLength={MAX_TEMPLATE_NAME}
                  value={typed}
                  onChange={(e) => setTyped(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') {
                      e.preventDefault();
                      save();
                    }
                  }}
                  className="h-8 flex-1 rounded-zelk-control border border-zelk-border bg-zelk-surface px-2 text-zelk-text-primary"
                />
                <button type="button" aria-label="Show names" aria-expanded={listOpen} data-testid="template-names" onClick={() => setListOpen((o) => !o)} className="h-8 w-8 rounded-zelk-control border border-zelk-border">
                  ▾
                </button>
              </div>
            </label>
            {listOpen && (
              <ul role="listbox" aria-label="Template names" data-testid="template-name-list" className="absolute z-10 mt-1 max-h-40 w-full overflow-y-auto rounded-zelk-control border border-zelk-border bg-zelk-card">
                {matching.map((n) => (
                  <li
                    key={n}
                    role="option"
                    aria-selected={n === typed}
                    onClick={() => {
                      setTyped(n);
                      setListOpen(false);
                    }}
                    className="cursor-pointer px-2 py-1 hover:bg-zelk-surface-hover"
                  >
                    {n}
                  </li>
                ))}
              </ul>
            )}
          </div>
        }
      >
        <Button variant="secondary" data-testid="template-save-cancel" onClick={onCancel}>
          Cancel
        </Button>
        <Button variant="primary" data-testid="template-save-ok" disabled={name === null} onClick={save}>
          Save
        </Button>
      </Dialog>
      {replace !== null && (
        <Dialog open title="Replace drawing template" description={replaceQuestion(replace)} onClose={() => setReplace(null)}>
          <Button variant="secondary" data-testid="template-replace-cancel" onClick={() => setReplace(null)}>
            Cancel
          </Button>
          <Button variant="primary" data-testid="template-replace" onClick={() => onSave(replace)}>
            Replace
          </Button>
        </Dialog>
      )}
    </>
  );
}
