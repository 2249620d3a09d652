// The end of a dialog's form: its failure text, the submit and Cancel.
export function FormEnd(props: { error: string; submit: string; busy?: string; onCancel: () => void }) {
  return (
    <>
      {props.error && (
        <p class="error" role="alert">
          {props.error}
        </p>
      )}
      <div class="modal-actions">
        <button class="btn btn-primary" type="submit" disabled={!!props.busy}>
          {props.busy || props.submit}
        </button>
        <button class="btn" type="button" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </>
  );
}
