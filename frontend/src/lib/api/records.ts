// The backend's records under the names the interface uses, all taken from the API document.
import type { Schemas } from './contract';

export type Job = Schemas['TransferJob'];
export type JobStatus = Job['status'];
export type JobTableResult = Schemas['JobTableResult'];
export type JobTableVerification = Schemas['JobTableVerification'];
export type JobFinding = Schemas['JobFinding'];
export type JobOutcome = Schemas['JobOutcome'];
export type PerformanceInsight = Schemas['PerformanceInsight'];
export type AuditSnapshot = Schemas['TransferAuditSnapshot'];
export type ExecutionSnapshot = Schemas['JobExecutionSnapshot'];
export type RejectedRow = Schemas['RejectedRow'];
export type RejectedRowSummary = Schemas['RejectedRowSummary'];

export type Connection = Schemas['Connection'];
export type ConnectionInput = Schemas['ConnectionInput'];
export type ConnectionTestResult = Schemas['ConnectionTestResult'];
export type EngineType = Schemas['SGBDType'];

export type Model = Schemas['Model'];
export type ModelInput = Schemas['ModelInput'];
export type ModelTable = Schemas['ModelTable'];
export type ModelTableInput = Schemas['ModelTableInput'];
export type ModelForeignKey = Schemas['ModelForeignKey'];
export type DestinationNamespace = Schemas['DestinationNamespace'];
/** A model as a view reads it: the named members present, any other possibly absent. */
export type ModelWith<K extends keyof Model> = Pick<Model, K> & Partial<Omit<Model, K>>;

export type Schedule = Schemas['Schedule'];
export type TransferSchema = Schemas['TransferSchema'];
export type TransferSchemaInput = Schemas['TransferSchemaInput'];
export type ColumnTypeMapping = Schemas['ColumnTypeMapping'];
export type ColumnTransformation = Schemas['ColumnTransformation'];
export type TypeAnalysisResult = Schemas['TypeAnalysisResult'];
export type ColumnAnalysis = Schemas['ColumnAnalysis'];

export type PreflightRun = Schemas['PreflightRun'];
export type PreflightProgress = Schemas['PreflightProgress'];
export type PreflightStep = Schemas['PreflightStep'];
export type PreflightReport = Schemas['PreflightReport'];
export type DestinationPreflightResult = Schemas['DestinationPreflightResult'];

export type AlignmentPlan = Schemas['AlignmentPlan'];
export type RepairPlan = Schemas['RepairPlan'];
export type RepairOutcome = Schemas['RepairOutcome'];
export type RepairCapability = Schemas['RepairCapability'];

export type TypedTablePreview = Schemas['TypedTablePreview'];
export type AnalysisExportSummary = Schemas['AnalysisExportSummary'];
export type ConfigurationImportResult = Schemas['ConfigurationImportResult'];
export type SMTPConfig = Schemas['SMTPConfig'];
export type LogEvent = Schemas['LogEvent'];
export type AnalysisResult = Schemas['AnalysisResult'];

/** A job as a page holds it: the named members present, any other possibly absent. */
export type JobWith<K extends keyof Job> = Pick<Job, K> & Partial<Omit<Job, K>>;
