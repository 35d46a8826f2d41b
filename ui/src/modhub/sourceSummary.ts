// What each mod source reports to the Browse mods page, and the subtitle the page makes of it.

export interface SourceSummary {
  visible: number;
  total: number;
  mode: string;
  note: string;
  activeFilters: boolean;
  attention: number;
}

const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);

export function normaliseSummary(summary: Partial<SourceSummary>): SourceSummary {
  return {
    visible: count(summary.visible),
    total: count(summary.total),
    mode: typeof summary.mode === 'string' && summary.mode ? summary.mode : 'Catalog',
    note: typeof summary.note === 'string' ? summary.note : '',
    activeFilters: summary.activeFilters === true,
    attention: count(summary.attention),
  };
}

/** "visible/total · mode · attention, filters or note", or the fallback before the first summary. */
export function summarySubtitle(summary: SourceSummary | null, fallback: string): string {
  if (!summary) return fallback;
  const shown = summary.total === 0 ? `${summary.visible}` : `${summary.visible}/${summary.total}`;
  const last = summary.attention > 0 ? `${summary.attention} attention` : summary.activeFilters ? 'filters' : summary.note;
  return [shown, summary.mode, last].filter((part) => part !== '').join(' · ');
}
